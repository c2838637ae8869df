// Volumes: names, the tree, the volume table, opening and closing,
// listing, deletion and the split size.
#include "io/archive_volume.h"

#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/be_codec.h"
#include "io/utf8.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_err.h"
#include "runtime/evl_log.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace {

// Compares against ASCII ranges, so the result does not depend on the locale and no byte of a
// multi-byte UTF-8 character counts as a letter or digit.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Position of the extension's dot, or npos when the name has none.
size_t ext_pos(const std::string &name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return dot;
    // One other character after the last dot means there is no extension: "v1.my file" has none,
    // nor has "dir.d/name", where the slash stops the scan. A trailing dot passes with an empty
    // extension, so "data." becomes "data-0002." for index 2.
    for (size_t i = dot + 1; i < name.size(); i++)
        if (!is_alnum(name[i]))
            return std::string::npos;
    return dot;
}

std::string vol_file_name_str(const std::string &name, uint32_t index) {
    if (index == 0)
        return name;
    // The longest suffix is a dash, ten digits and the terminator, 12 bytes. The width of four is
    // a minimum: index 7 gives "-0007" and index 12345 gives "-12345".
    char suffix[16];
    evl_snprintf(suffix, sizeof(suffix), "-%04u", index);
    size_t dot = ext_pos(name);
    if (dot == std::string::npos)
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// Index of a volume name and its base, or 0.
uint32_t parse_index(const std::string &name, std::string *base) {
    size_t dash = name.rfind('-');
    if (dash == std::string::npos)
        return 0;
    size_t end = dash + 1;
    uint64_t n = 0;
    // Takes at most ten digits, so `n` cannot overflow its 64 bits before the range check below.
    // For "a-0012.ext" the loop ends at the dot with n = 12, and the base becomes "a.ext".
    while (end < name.size() && name[end] >= '0' && name[end] <= '9' && end - dash <= 10) {
        n = n * 10 + uint64_t(name[end] - '0');
        end++;
    }
    // Zero is refused because volume 0 carries the plain archive name, and the upper bound keeps
    // the transient marker from being read as a real index.
    if (end == dash + 1 || n == 0 || n >= AR_VOL_TRANSIENT)
        return 0;
    std::string b = name.substr(0, dash) + name.substr(end);
    // Rebuilding the name accepts only the exact spelling vol_file_name_str produces. "a-12" fails
    // because index 12 is written "a-0012", and "a-0001.tar.gz" fails because the suffix belongs
    // before ".gz". Without this, unrelated files could be taken for volumes of an archive.
    if (vol_file_name_str(b, uint32_t(n)) != name)
        return 0;
    // `base` is written only on success; a caller that gets 0 must supply the base name itself, as
    // vol_enum_dir does.
    if (base)
        *base = std::move(b);
    return uint32_t(n);
}

// The next code point of `s` folded to upper case; advances `s`.
uint32_t next_upper(const char *&s, const char *end) {
    // Read as unsigned so that bytes from 0x80 up take the decoding path instead of looking
    // negative.
    auto c = static_cast<unsigned char>(*s);
    if (c < 0x80) {
        s++;
        return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
    }
    uint32_t cp;
    const char *next = ar_utf8_tounicode_slow(s, size_t(end - s), &cp);
    if (!next) {
        // Only one byte is skipped, so decoding resumes at the next byte and the caller's loop
        // moves forward on broken text too. The value returned lies above 0x10FFFF, the last
        // Unicode code point: byte 0xFF gives 0x1100FF.
        s++;
        return 0x110000 + c;  // an invalid byte matches only itself
    }
    s = next;
    return ar_unicode_toupper(cp);
}

// Compares code point by code point rather than by byte length, since the two cases of a letter
// can take a different number of UTF-8 bytes. Folding is one to one.
bool equal_ignore_case(const std::string &a, const char *b) {
    const char *p = a.data(), *pe = a.data() + a.size();
    const char *q = b, *qe = b + std::strlen(b);
    while (p < pe && q < qe)
        if (next_upper(p, pe) != next_upper(q, qe))
            return false;
    // Both strings must be used up; otherwise a name would match any longer name that begins with
    // it.
    return p == pe && q == qe;
}

bool object_storage(const ar_io *io) { return io->dir_flags & AR_DIR_OBJECT_STORAGE; }

bool canceled(const ar_io *io) { return (io->flags & AR_IO_CANCELED) || ar_io_is_canceled(io); }

int close_volumes_co(void *arg) {
    auto *io = static_cast<ar_io *>(arg);
    // The list is tested again after each close, so volumes queued in the meantime are handled by
    // this same run. vol_queue_close depends on that: it starts no second coroutine while close_co
    // is set.
    while (!io->vols_closing.empty()) {
        ar_volume *vol = io->vols_closing.front();
        io->vols_closing.pop_front();
        ar_error err;
        ar_error_init(&err);
        int r = vol_close(vol, &err);
        if (r < 0) {
            evl_log(EVL_LOG_ERR, "close volume %u opened for %s failed with error %d", vol->index,
                    vol->written ? "write" : "read", r);
            // A failed close of a volume that was only read loses no data, so it is logged and
            // nothing more. For written volumes the first error stays and later ones do not
            // replace it.
            if (vol->written && !io->write_error) {
                io->write_error = r;
                ar_error_keep_first(&io->last_error, &err);
            }
        }
        ar_error_fini(&err);
        // The volume can be freed even after a failed close, because vol_close clears the file
        // pointer before it closes.
        vol_free(vol);
    }
    // Cleared before the wakeup because vol_join_closing tests this pointer again when it wakes.
    // Nothing suspends between the last empty test of the list and this line, so no queued volume
    // is left behind.
    io->close_co = nullptr;
    evl_co_waitqueue_wakeup_all(&io->close_wq);
    return 0;
}

}  // namespace

// ---- Volume table ----------------------------------------------------------------------

void vol_to_disk(const ar_volume *vol, uint8_t out[AR_VOL_DISK_SIZE]) {
    // Index 2 at 0x1000000 is stored as 00 00 00 02, then 00 00 00 00 01 00 00 00.
    be32_put(out, vol->index);
    be64_put(out + 4, vol->start);
}

void vol_from_disk(const uint8_t in[AR_VOL_DISK_SIZE], uint32_t *index, uint64_t *start) {
    *index = be32_get(in);
    *start = be64_get(in + 4);
}

int vol_parse_table(ar_io *io, const uint8_t *buf, uint32_t len) {
    // Checked before the loop, which reads whole entries and would otherwise run past the end of
    // the buffer on a partial last one.
    if (len % AR_VOL_DISK_SIZE) {
        evl_log(EVL_LOG_ERR, "io#%u: invalid vol buf size %u: must be multiple of %u", io->nr, len,
                unsigned(AR_VOL_DISK_SIZE));
        return AR_E_CORRUPTED;
    }
    // A volume at 0 gives vol_find a result for every start in the table; with an empty tree it
    // would assert.
    if (io->vols.empty())
        vol_alloc(io, 0, 0);
    for (uint32_t pos = 0; pos < len; pos += AR_VOL_DISK_SIZE) {
        uint32_t index;
        uint64_t start;
        vol_from_disk(buf + pos, &index, &start);
        if (start % AR_PAGE_SIZE) {
            evl_log(EVL_LOG_ERR, "io#%u: vol index %u at %llu is not aligned to page size", io->nr, index,
                    (unsigned long long)start);
            return AR_E_CORRUPTED;
        }
        ar_volume *v = vol_find(io, start);
        // An entry already in the tree is accepted before the multivolume check below, so a table
        // listing only volume 0 loads on a directory without that flag.
        if (v->start == start && v->index == index)
            continue;
        // Two volumes never share a start.
        if (v->index >= index || v->start == start) {
            evl_log(EVL_LOG_ERR, "io#%u: vol index mismath: expected %u at %llu, got %u at %llu", io->nr, index,
                    (unsigned long long)start, v->index, (unsigned long long)v->start);
            return AR_E_CORRUPTED;
        }
        // The other side of the same order: between volumes 0 and 3 an entry may have index 1 or
        // 2, but not 3. Gaps in the numbering are allowed.
        ar_volume *next = vol_next(io, v);
        if (next && next->index <= index) {
            evl_log(EVL_LOG_ERR, "io#%u: next vol index %u is less or equal to current %u", io->nr, next->index,
                    index);
            return AR_E_CORRUPTED;
        }
        if (!(io->dir_flags & AR_DIR_VOLUMES)) {
            evl_log(EVL_LOG_ERR, "io#%u: vol index %u present but multivolume is disabled", io->nr, index);
            return AR_E_CORRUPTED;
        }
        vol_alloc(io, index, start);
    }
    return 0;
}

// ---- Names ---------------------------------------------------------------------------------

char *vol_file_name(const char *name, uint32_t index) { return evl_strdup(vol_file_name_str(name, index).c_str()); }

char *vol_name_parse(const char *name, uint32_t *index) {
    std::string base;
    *index = parse_index(name, &base);
    return *index ? evl_strdup(base.c_str()) : nullptr;
}

uint32_t vol_get_index(const char *name) { return parse_index(name, nullptr); }

// The base is always shorter than the volume name, so it fits in the caller's buffer; the extra
// byte copied is the terminator.
void vol_strip_index(char *name) {
    std::string base;
    if (parse_index(name, &base))
        std::memcpy(name, base.c_str(), base.size() + 1);
}

char *object_vol_name(const char *name, uint64_t page) {
    // Thirteen hex digits are 52 bits, enough for the page number of any 64-bit offset with
    // 4096-byte pages, so names have equal length and sort in page order. Start 0x1000000 is page
    // 0x1000, written 0000000001000.
    return evl_asprintf("%s/%013llx", name, (unsigned long long)page);
}

// ---- The tree --------------------------------------------------------------------------------

ar_volume *vol_alloc(ar_io *io, uint32_t index, uint64_t start) {
    // Built with placement new in evl_zmalloc memory, so it must be released through vol_free,
    // which runs the destructor and then evl_free; plain delete would not match.
    auto *vol = new (evl_zmalloc(sizeof(ar_volume))) ar_volume();
    evl_co_mutex_init(&vol->lock);
    vol->index = index;
    vol->start = start;
    bool inserted = io->vols.emplace(start, vol).second;
    evl_assert(inserted);
    return vol;
}

ar_volume *vol_start_new(ar_io *io, uint32_t index, uint64_t start) {
    evl_log(EVL_LOG_INFO, "io#%u: start new vol %u at %llu", io->nr, index, (unsigned long long)start);
    return vol_alloc(io, index, start);
}

ar_volume *vol_alloc_aligned(ar_io *io, uint64_t offset) {
    auto *vol = new (evl_zmalloc(sizeof(ar_volume))) ar_volume();
    evl_co_mutex_init(&vol->lock);
    vol->index = AR_VOL_TRANSIENT;
    // With a split size of 0x1000000, offset 0x1800000 gives start 0x1000000. A split size of 0
    // would divide by zero, so the offset itself is then the start.
    vol->start = io->split_size ? offset / io->split_size * io->split_size : offset;
    return vol;
}

void vol_free(ar_volume *vol) {
    if (!vol)
        return;
    evl_assert(!vol->file);
    vol->~ar_volume();
    evl_free(vol);
}

ar_volume *vol_by_index(ar_io *io, uint32_t index) {
    if (io->vols.empty()) {
        evl_assert(index == 0);
        return vol_alloc(io, 0, 0);
    }
    // The map is keyed by start, so finding an index takes a walk over the volumes.
    for (auto &[start, vol] : io->vols)
        if (vol->index == index)
            return vol;
    evl_bug("io#%u: no volume %u", io->nr, index);
}

ar_volume *vol_lookup(const ar_io *io, uint64_t offset) {
    // Finds the first start above `offset` and steps back one. With starts 0 and 0x10000, offset
    // 0xFFFF belongs to the first volume and 0x10000 to the second.
    auto it = io->vols.upper_bound(offset);
    if (it == io->vols.begin())
        return nullptr;
    return std::prev(it)->second;
}

ar_volume *vol_find(const ar_io *io, uint64_t offset) {
    ar_volume *vol = vol_lookup(io, offset);
    evl_assert(vol);
    return vol;
}

ar_volume *vol_first(const ar_io *io) {
    evl_assert(!io->vols.empty());
    ar_volume *vol = io->vols.begin()->second;
    evl_assert(vol->start == 0);
    return vol;
}

ar_volume *vol_last(const ar_io *io) {
    evl_assert(!io->vols.empty());
    return io->vols.rbegin()->second;
}

ar_volume *vol_next(const ar_io *io, const ar_volume *vol) {
    // Looks the volume up by start and then checks that it is the same object, so a transient
    // volume is refused even when its start equals one in the tree.
    auto it = io->vols.find(vol->start);
    evl_assert(it != io->vols.end() && it->second == vol);
    ++it;
    return it == io->vols.end() ? nullptr : it->second;
}

ar_volume *vol_prev(const ar_io *io, const ar_volume *vol) {
    auto it = io->vols.find(vol->start);
    evl_assert(it != io->vols.end() && it->second == vol);
    return it == io->vols.begin() ? nullptr : std::prev(it)->second;
}

// Derived from the highest index and not from the number of entries, so gaps in the numbering are
// counted too.
uint32_t vol_count(const ar_io *io) { return io->vols.empty() ? 0 : vol_last(io)->index + 1; }

uint64_t vol_io_bytes64(const ar_io *io, const ar_volume *vol, uint64_t len, uint64_t offset) {
    evl_assert(offset >= vol->start);
    // A transient volume is not in the tree, so its end comes from the split size. For start and
    // split size 0x1000000, offset 0x1FFF000 and length 0x4000, the result is 0x1000, and the
    // caller must carry on in the next object.
    if (vol->index == AR_VOL_TRANSIENT)
        return std::min(len, vol->start + io->split_size - offset);
    auto it = io->vols.upper_bound(vol->start);
    // The last volume has no upper bound, so the length passes unclipped; writers call
    // vol_prepare_grow first to get the boundaries in place.
    if (it == io->vols.end())
        return len;
    evl_assert(offset < it->second->start);
    return std::min(len, it->second->start - offset);
}

uint32_t vol_io_bytes(const ar_io *io, const ar_volume *vol, uint32_t len, uint64_t offset) {
    return uint32_t(vol_io_bytes64(io, vol, len, offset));
}

void vol_prepare_grow(ar_io *io, uint64_t new_end) {
    if (!(io->dir_flags & AR_DIR_VOLUMES) || object_storage(io))
        return;
    ar_volume *last = io->vols.empty() ? vol_by_index(io, 0) : vol_last(io);
    if (new_end <= io->file_size || new_end <= last->start)
        return;
    uint64_t split = io->split_size;
    // A last volume can already exceed the split size, for instance after the size was lowered.
    // Its data stays in its file, so the next boundary goes at the file size. With split size
    // 0x1000, last start 0, file size 0x3000 and new_end 0x5000, volumes start at 0x3000 and then
    // at 0x4000.
    if (io->file_size > last->start && io->file_size - last->start > split)
        last = vol_start_new(io, last->index + 1, io->file_size);
    // The strict comparison leaves an exactly full volume last, without an empty one after it.
    // Only tree entries are made here; vol_open creates the files.
    while (new_end - last->start > split)
        last = vol_start_new(io, last->index + 1, last->start + split);
}

int vol_start_new_at_tail(ar_io *io, ar_error *err) {
    if (!(io->dir_flags & AR_DIR_VOLUMES))
        return 0;
    ar_volume *last = io->vols.empty() ? vol_by_index(io, 0) : vol_last(io);
    // An empty last volume is kept, since a second one with the same start could not be inserted.
    if (last->start == io->archive_size)
        return 0;
    ar_volume *vol = vol_start_new(io, last->index + 1, io->archive_size);
    return vol_open(io, vol, true, err);
}

const char *vol_offs_str(int level, char *buf, size_t size, const ar_io *io, const ar_volume *vol,
                         uint64_t offset) {
    // Set first so that every early return hands back a valid empty string, which log calls can
    // print unconditionally.
    buf[0] = 0;
    if (!evl_log_lvl(level) || object_storage(io) || io->vols.empty())
        return buf;
    if (!vol || vol->index == AR_VOL_TRANSIENT)
        vol = vol_lookup(io, offset);
    if (!vol || vol->index == 0)
        return buf;
    evl_snprintf(buf, size, " in vol:%u:%llu", vol->index, (unsigned long long)(offset - vol->start));
    return buf;
}

// ---- Opening and closing -------------------------------------------------------------------------

int vol_open(ar_io *io, ar_volume *vol, bool create, ar_error *err) {
    if (vol->file)
        return ar_io_is_canceled(io);
    evl_mutex_guard guard(&vol->lock);
    // Tested after the mutex is taken, because the object may have been canceled while this
    // coroutine waited for it.
    if (canceled(io))
        return AR_E_CANCELED;
    // Second test of the same pointer: another coroutine may have opened the file during the wait,
    // and opening again would lose its handle.
    if (vol->file)
        return 0;
    evl_assert(!(create && io->mode == AR_MODE_READONLY));
    if (!io->dir) {
        evl_log(EVL_LOG_ERR, "io#%u: no directory to open vol %u", io->nr, vol->index);
        return AR_E_NOT_FOUND;
    }
    char *name;
    uint32_t flags;
    // An object is named by its first page, so the index plays no part here, and writing replaces
    // the object as a whole. On file storage the index picks the file, and an existing one is not
    // truncated.
    if (object_storage(io)) {
        name = object_vol_name(io->name, vol->start / AR_PAGE_SIZE);
        flags = create ? AR_O_WRONLY | AR_O_CREAT | AR_O_TRUNC : 0;
    } else {
        name = vol_file_name(io->name, vol->index);
        flags = (io->flags & AR_IO_DIRECT ? AR_O_DIRECT : 0) | (create ? AR_O_CREAT : 0) |
                (io->mode != AR_MODE_READONLY ? AR_O_RDWR : 0);
    }
    ar_io_file *file;
    int r = ar_io_dir_open_file(io->dir, name, flags, &file, err);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "io#%u: failed to open \"%s%c%s\" (evl_err=%d)", io->nr, io->dir->path,
                ar_io_path_sep(io), name, r);
        evl_free(name);
        return ar_evl_error(-r);
    }
    evl_free(name);
    ar_io_file_set_log_tag(file, io->nr);
    // The name may be new: the next sync makes the directory durable.
    if (create && !object_storage(io))
        io->names_dirty = 1;
    if (io->dir_flags & AR_DIR_VOLUMES) {
        int lr = ar_io_lock_file(io, file, ar_mode_to_lock(io->mode), err);
        if (lr < 0) {
            (void)ar_io_file_close(file, nullptr);  // error path: the failure is already returned
            return lr;
        }
    }
    // Stored last, once the file is open and any lock is held, so callers that see the pointer
    // without taking the mutex never get a half-prepared file.
    vol->file = file;
    return 0;
}

int vol_close(ar_volume *vol, ar_error *err) {
    if (!vol->file)
        return 0;
    ar_io_file *file = vol->file;
    // Detached before the close, so a failure leaves no stale handle, a second call returns 0, and
    // the assertion in vol_free holds.
    vol->file = nullptr;
    int r = ar_io_file_close(file, err);
    return r < 0 ? ar_evl_error(-r) : 0;
}

void vol_close_all(ar_io *io) {
    // The volumes stay in the tree with their index and start, so vol_open can open them again.
    for (auto &[start, vol] : io->vols)
        (void)vol_close(vol, nullptr);  // reopen closes to open again: close errors do not matter
}

int vol_free_all(ar_io *io) {
    int first = 0;
    while (!io->vols.empty()) {
        ar_volume *vol = io->vols.begin()->second;
        // Removed from the tree before the close; each round starts again at the beginning, so no
        // iterator is held across a call that may suspend.
        io->vols.erase(io->vols.begin());
        int r = vol_close(vol, nullptr);
        if (r < 0 && !first)
            first = r;
        vol_free(vol);
    }
    return first;
}

void vol_queue_close(ar_io *io, ar_volume *vol) {
    evl_assert(object_storage(io));
    // Ownership passes to the closing list: the coroutine frees the volume, and the caller must
    // not use it afterwards.
    io->vols_closing.push_back(vol);
    if (io->close_co)
        return;
    // The coroutine keeps a bare pointer to `io`, so the object must not be freed before
    // vol_join_closing has returned.
    evl_co *co = io->ctx ? evl_co_create_in(io->ctx, close_volumes_co, io) : evl_co_create(close_volumes_co, io);
    evl_co_set_name(co, "close volumes for ar_io=%p(%s)", static_cast<void *>(io), io->path ? io->path : "");
    io->close_co = co;
    evl_co_detach(co);
}

void vol_join_closing(ar_io *io) {
    // A loop, since another close may have been queued, and a new coroutine started, before the
    // woken waiter runs.
    while (io->close_co)
        evl_co_waitqueue_wait(&io->close_wq);
}

// ---- Finding and deleting -------------------------------------------------------------------------

int vol_enum_dir(ar_io *io, std::vector<ar_vol_dirent> *out, uint32_t capacity, ar_error *err) {
    out->clear();
    if (!(io->dir_flags & AR_DIR_VOLUMES) || !io->dir || capacity == 0)
        return 0;
    std::map<uint32_t, uint32_t> found;  // index -> type
    ar_io_listing *listing;
    int r = ar_io_dir_opendir(io->dir, 0, &listing, err);
    // A positive result means an entry is ready, 0 the end and a negative value a failure. Opening
    // already yields the first entry, so reading comes in the loop step, which `continue` also
    // reaches.
    for (; r > 0; r = ar_io_dir_readdir(io->dir, listing, err)) {
        std::string base;
        uint32_t index = parse_index(listing->name, &base);
        if (!index)
            base = listing->name;
        if (!equal_ignore_case(base, io->name))
            continue;
        // When the map is full, the lowest index makes room for a higher one. With capacity 2 and
        // entries 3, 1, 5, the 1 is dropped and 3 and 5 remain. An index already present needs no
        // room.
        if (found.size() >= capacity && !found.count(index)) {
            if (index < found.begin()->first)
                continue;
            found.erase(found.begin());
        }
        // emplace keeps an existing record, so when two names differ only in case, the first one
        // listed decides the type.
        found.emplace(index, (listing->mode >> 12) & 0xF);
    }
    ar_io_dir_closedir(io->dir, listing);
    if (r < 0)
        return ar_evl_error(-r);
    for (auto &[index, type] : found)
        out->push_back(ar_vol_dirent{index, type});
    return 0;
}

int vol_enum(ar_io *io, std::vector<uint32_t> *indexes, uint32_t capacity, ar_error *err) {
    std::vector<ar_vol_dirent> list;
    indexes->clear();
    int r = vol_enum_dir(io, &list, capacity, err);
    if (r < 0)
        return r;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        indexes->push_back(it->index);
    // The highest indexes are the ones kept, so a lone index 0 means no numbered volume exists,
    // even with a capacity of 1.
    if (list.size() == 1 && list[0].index == 0 && list[0].type == 4 && io->mode == AR_MODE_READONLY) {
        evl_log(EVL_LOG_INFO, "io#%u: archive name corresponds to directory, opening as object storage", io->nr);
        // This changes how later calls behave: names are then built as objects, and vol_enum_dir
        // returns an empty list because the volume flag is gone.
        io->dir_flags = (io->dir_flags | 0x82) & ~0x41u;
    }
    return 0;
}

int vol_unlink_force(ar_io *io, uint64_t number, ar_error *err) {
    char *name = object_storage(io) ? object_vol_name(io->name, number) : vol_file_name(io->name, uint32_t(number));
    char sep = ar_io_path_sep(io);
    evl_log(EVL_LOG_INFO, "io#%u: deleting volume \"%s%c%s\"", io->nr, io->dir->path, sep, name);
    int r = ar_io_dir_unlink(io->dir, name, err);
    if (r == 0 && !object_storage(io))
        io->names_dirty = 1;
    // A missing file is still returned as an error but not logged as one, since vol_unlink_all
    // expects it.
    if (r < 0 && r != -EVL_ENOENT)
        evl_log(EVL_LOG_ERR, "io#%u: failed to unlink \"%s%c%s\" (evl_err=%d)", io->nr, io->dir->path, sep, name, r);
    evl_free(name);
    return r < 0 ? ar_evl_error(-r) : 0;
}

int vol_unlink(ar_io *io, uint64_t number, ar_error *err) {
    if (ar_io_is_canceled(io))
        return AR_E_CANCELED;
    return vol_unlink_force(io, number, err);
}

int vol_unlink_all(ar_io *io) {
    char sep = ar_io_path_sep(io);
    if (!object_storage(io)) {
        std::vector<ar_vol_dirent> list;
        ar_error err;
        ar_error_init(&err);
        int r = vol_enum_dir(io, &list, UINT32_MAX, &err);
        if (r < 0) {
            ar_error_keep_first(&io->last_error, &err);
            return r;
        }
        // No matching name was listed, so the plain archive name is tried directly and its result,
        // including a missing file, is returned.
        if (list.empty()) {
            r = vol_unlink_force(io, 0, &err);
            ar_error_keep_first(&io->last_error, &err);
            return r;
        }
        bool deleted = false;
        // Going from the top down means that a deletion stopped by an error leaves the low volumes
        // in place, where a later call finds them by name.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            r = vol_unlink_force(io, it->index, &err);
            // The file went away after the listing. The error details are released because the
            // same `err` serves the next volume.
            if (r == AR_E_FILE_NOT_FOUND) {
                ar_error_fini(&err);
                continue;
            }
            if (r < 0) {
                ar_error_keep_first(&io->last_error, &err);
                return r;
            }
            deleted = true;
        }
        return deleted ? 0 : AR_E_NOT_FOUND;
    }
    evl_log(EVL_LOG_INFO, "io#%u: deleting cumulo archive \"%s%c%s\"", io->nr, io->dir->path, sep, io->name);
    int r = ar_io_dir_rmdir(io->dir, io->name, 1, nullptr);
    // The object's own lock file can keep the directory busy, so it is closed and the removal
    // tried once more. The lock is gone afterwards even if the second attempt fails.
    if (r == -EVL_EBUSY && io->lock_file) {
        (void)ar_io_file_close(io->lock_file, nullptr);  // closing releases the lock either way
        io->lock_file = nullptr;
        r = ar_io_dir_rmdir(io->dir, io->name, 1, nullptr);
    }
    if (r < 0 && r != -EVL_ENOENT)
        evl_log(EVL_LOG_ERR, "io#%u: failed to rmdir \"%s%c%s\" (evl_err=%d)", io->nr, io->dir->path, sep, io->name,
                r);
    return r < 0 ? ar_evl_error(-r) : 0;
}

// ---- Split size ----------------------------------------------------------------------------------

int ar_io_set_split_size(ar_io *io, uint64_t size) {
    if (size > 0 && size < AR_PAGE_SIZE)
        return AR_E_INVALID;
    // Without a directory the kind of storage is not known yet, so neither defaults nor rounding
    // can be applied.
    if (!io->dir) {
        io->split_size = size;
        return 0;
    }
    // Clears the low 12 bits: 10000 becomes 8192. Sizes below one page were refused above, so
    // rounding never turns a nonzero size into 0.
    constexpr uint64_t page_mask = ~uint64_t(AR_PAGE_SIZE - 1);
    if (object_storage(io)) {
        if (size == 0 || size == UINT64_MAX)
            size = AR_VOL_OBJECT_DEFAULT_SIZE;
        io->kick_threshold = size & page_mask;
        io->split_size = size & page_mask;
    } else if (!(io->dir_flags & AR_DIR_VOLUMES) || size == 0) {
        // The largest page-aligned value stands for no split: vol_prepare_grow finds no distance
        // greater than it and starts no volume.
        io->split_size = UINT64_MAX & page_mask;
    } else {
        io->split_size = size & page_mask;
    }
    if (!io->adapt.percent)
        ar_io_set_write_rate(io, io->write_rate.rate);
    return 0;
}
