/* Accessors for target_core_user's mailbox and command entries (see ring_abi.h). */
#include <linux/target_core_user.h>

#include <stddef.h>
#include <string.h>

#include "sim/tcmu/ring_abi.h"

int kx28t_ring_version_ok(const void *map)
{
    return ((const struct tcmu_mailbox *)map)->version == TCMU_MAILBOX_VERSION;
}

uint32_t kx28t_ring_area_offset(const void *map)
{
    return ((const struct tcmu_mailbox *)map)->cmdr_off;
}

uint32_t kx28t_ring_area_size(const void *map)
{
    return ((const struct tcmu_mailbox *)map)->cmdr_size;
}

uint32_t kx28t_ring_head(const void *map)
{
    /* The acquire load pairs with the kernel's publishing of cmd_head, so an entry's contents are
       not read from before the head that covers it. Serve calls this again for each entry and so
       picks up commands appended during a pass. */
    return __atomic_load_n(&((const struct tcmu_mailbox *)map)->cmd_head, __ATOMIC_ACQUIRE);
}

uint32_t kx28t_ring_tail(const void *map)
{
    return ((const struct tcmu_mailbox *)map)->cmd_tail;
}

void kx28t_ring_set_tail(void *map, uint32_t tail)
{
    /* The release store keeps the writes into the entry ahead of the new tail. Without it the
       kernel could take the entry as answered before status and sense have arrived. */
    __atomic_store_n(&((struct tcmu_mailbox *)map)->cmd_tail, tail, __ATOMIC_RELEASE);
}

int kx28t_ring_reports_read_length(const void *map)
{
    return (((const struct tcmu_mailbox *)map)->flags & TCMU_MAILBOX_FLAG_CAP_READ_LEN) != 0;
}

int kx28t_ring_entry_op(const void *entry)
{
    return (int)tcmu_hdr_get_op(((const struct tcmu_cmd_entry_hdr *)entry)->len_op);
}

uint32_t kx28t_ring_entry_length(const void *entry)
{
    return tcmu_hdr_get_len(((const struct tcmu_cmd_entry_hdr *)entry)->len_op);
}

uint64_t kx28t_ring_entry_cdb_offset(const void *entry)
{
    return ((const struct tcmu_cmd_entry *)entry)->req.cdb_off;
}

uint32_t kx28t_ring_entry_iov_count(const void *entry)
{
    return ((const struct tcmu_cmd_entry *)entry)->req.iov_cnt;
}

void kx28t_ring_entry_iov(const void *entry, uint32_t index, uint64_t *offset, uint64_t *length)
{
    struct iovec v;
    /* Element index lies index * sizeof v bytes into the list: with a 16-byte iovec, element 2
       starts 32 bytes after req.iov. */
    memcpy(&v, (const char *)entry + offsetof(struct tcmu_cmd_entry, req.iov) + index * sizeof v, sizeof v);
    *offset = (uint64_t)(uintptr_t)v.iov_base;  /* an offset into the mapped area */
    *length = v.iov_len;
}

void kx28t_ring_entry_unknown(void *entry)
{
    ((struct tcmu_cmd_entry_hdr *)entry)->uflags |= TCMU_UFLAG_UNKNOWN_OP;
}

void kx28t_ring_entry_answer(void *entry, uint8_t status, const uint8_t *sense, uint32_t senseLength,
                             int64_t readLength)
{
    struct tcmu_cmd_entry *e = entry;
    e->rsp.scsi_status = status;
    memset(e->rsp.sense_buffer, 0, sizeof e->rsp.sense_buffer);
    /* Longer sense is cut to the buffer's size; shorter sense keeps the zeros set above, so 18
       bytes leave 78 zero bytes behind them. */
    memcpy(e->rsp.sense_buffer, sense, senseLength < sizeof e->rsp.sense_buffer ? senseLength : sizeof e->rsp.sense_buffer);
    /* Zero is a valid count and is reported; a negative value leaves both the flag and read_len
       untouched. */
    if (readLength >= 0) {
        e->hdr.uflags |= TCMU_UFLAG_READ_LEN;
        e->rsp.read_len = (uint32_t)readLength;
    }
}
