/* The parts of target_core_user's shared-memory layout the ring transport uses, as plain
 * functions. The kernel's header declares struct iovec itself and does not build as C++, so it is
 * included by ring_abi.c alone. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KX28T_RING_PAD = 0, KX28T_RING_CMD = 1 };
enum { KX28T_RING_SENSE_SIZE = 96 };

/* The mailbox at the start of the mapped area. */
int kx28t_ring_version_ok(const void *map);
uint32_t kx28t_ring_area_offset(const void *map);
uint32_t kx28t_ring_area_size(const void *map);
uint32_t kx28t_ring_head(const void *map);
uint32_t kx28t_ring_tail(const void *map);
void kx28t_ring_set_tail(void *map, uint32_t tail);
int kx28t_ring_reports_read_length(const void *map);

/* One entry of the command area. */
int kx28t_ring_entry_op(const void *entry);          /* KX28T_RING_PAD, _CMD, or another value */
uint32_t kx28t_ring_entry_length(const void *entry);
uint64_t kx28t_ring_entry_cdb_offset(const void *entry);
uint32_t kx28t_ring_entry_iov_count(const void *entry);
void kx28t_ring_entry_iov(const void *entry, uint32_t index, uint64_t *offset, uint64_t *length);
void kx28t_ring_entry_unknown(void *entry);
/* Writes the answer over the request: status, sense (up to KX28T_RING_SENSE_SIZE bytes) and, when
 * readLength >= 0, the count of valid data-in bytes. */
void kx28t_ring_entry_answer(void *entry, uint8_t status, const uint8_t *sense, uint32_t senseLength,
                             int64_t readLength);

#ifdef __cplusplus
}
#endif
