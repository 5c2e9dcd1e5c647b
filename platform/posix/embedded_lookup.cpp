// Data the program carries: an override set through the hooks, or else the data linked into the
// executable.
#include "platform/process.h"

#include <stddef.h>

#include "platform/hooks.h"
#include "platform/posix/posix.h"

const void *PlatPosixLinkedEmbeddedData(int id, uint32_t *size)
{
    if (Kx28tEmbeddedItems == NULL) {
        return NULL;
    }
    uint32_t count = 0;
    const PlatPosixEmbeddedItem *items = Kx28tEmbeddedItems(&count);
    for (uint32_t i = 0; i < count; i++) {
        if (items[i].id == id) {
            *size = (uint32_t)(items[i].end - items[i].begin);
            return items[i].begin;
        }
    }
    return NULL;
}

const void *PlatFindEmbeddedData(int id, uint32_t *size)
{
    uint32_t overrideSize = 0;
    const void *data = PlatEmbeddedDataOverride(id, &overrideSize);
    if (data != NULL) {
        *size = overrideSize;
        return data;
    }
    return PlatPosixLinkedEmbeddedData(id, size);
}
