// Item operations: the item as of a slice, open, query, complete, user
// values, rename, link, close and the name rules.
#include "content/item.h"
#include "core/archive.h"
#include "runtime/evl_log.h"

#include <zepx/ar_error.h>

// Exported calls not yet built.
extern "C" ZEPX_API int archive_item_open(archive *, const ar_name *, uint8_t, uint32_t, ar_item **) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_add(archive *, const ar_name *, uint8_t, ar_item **) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_open_by_info(archive *, const ar_item_info *, ar_item **) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_query(archive *, const ar_name *, uint32_t, ar_item **) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_query_info(archive *, const ar_name *, uint32_t, ar_item_info *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_query_name_by_item_id(archive *, uint64_t, uint32_t, ar_name *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_query_slice_range(archive *, const ar_name *, uint32_t, uint32_t, uint32_t *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_exists(archive *, const ar_name *, uint32_t) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_has_links(archive *, uint64_t, uint32_t, uint32_t) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API bool archive_item_name_is_valid(const archive *, const ar_name *) { return false; }
extern "C" ZEPX_API bool archive_item_name_eq(const ar_name *, const ar_name *) { return false; }
extern "C" ZEPX_API bool archive_item_has_stream(const ar_item *, uint8_t) { return false; }
extern "C" ZEPX_API const ar_stream_info * archive_item_get_stream_info(const ar_item *, uint8_t) { return nullptr; }
extern "C" ZEPX_API int archive_item_complete(ar_item *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_set_user_value(ar_item *, const void *, uint32_t) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_rename(archive *, const ar_name *, const ar_name *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_link(archive *, const ar_name *, const ar_name *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API int archive_item_close(ar_item *) { return AR_E_NOT_SUPPORTED; }
extern "C" ZEPX_API archive * archive_item_get_ar(const ar_item *) { return nullptr; }
extern "C" ZEPX_API const ar_item_info * archive_item_get_info(const ar_item *) { return nullptr; }
extern "C" ZEPX_API const ar_name * archive_item_get_name(const ar_item *) { return nullptr; }
extern "C" ZEPX_API uint8_t archive_item_get_type(const ar_item *) { return 0; }
extern "C" ZEPX_API uint64_t archive_item_get_size(const ar_item *) { return 0; }
extern "C" ZEPX_API evl_context * archive_item_get_proc(const ar_item *) { return nullptr; }
extern "C" ZEPX_API bool archive_item_is_dirty(const ar_item *) { return false; }
