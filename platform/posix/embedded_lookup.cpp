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
