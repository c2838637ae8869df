// JSON dumps of an archive's pages and of its current header, on standard
// output. Both work on an I/O object or archive object of their own.
#include "core/archive_stats.h"

#include "core/archive.h"
#include "core/archive_hdr.h"
#include "core/archive_open.h"
#include "core/commit_info.h"
#include "core/segment_stats.h"
#include "core/progress.h"
#include "index/lsm.h"
#include "index/lsm_golomb.h"
#include "io/archive_io_bind.h"
#include "io/archive_io_dir.h"
#include "io/archive_volume.h"
#include "io/be_codec.h"
#include "io/page_format.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"

#include <zepx/page.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using ull = unsigned long long;

// A multiple of the page size, so a full read splits into whole pages. It is also the most a
// multi-page header can be gathered from: one that runs past the bytes read comes back as null and
// is handled as its fixed part alone.
constexpr uint32_t kDumpChunk = 0x200000;  // bytes read at a time

// Page types the dump knows.
constexpr uint8_t kPgHdr = 1;
constexpr uint8_t kPgCi = 2;
constexpr uint8_t kPgLeaf = 3;
constexpr uint8_t kPgDir = 4;
constexpr uint8_t kPgGolomb = 5;

// The buffers held here come from the evl allocator, so they have to go back through evl_free and
// not through delete.
struct evl_deleter {
    void operator()(void *p) const { evl_free(p); }
};
template <class T> using evl_ptr = std::unique_ptr<T, evl_deleter>;

// Separators of the page objects in one volume's "pages" list.
struct page_printer {
    const ar_io *io;
    uint32_t flags;
    bool first = true;

    // The type-specific part of the page at `pg` (`avail` bytes of the chunk
    // from it on), at volume offset `offs`. Returns true when it printed.
    bool print_part(const uint8_t *pg, uint32_t avail, uint64_t offs) {
        // With the page header printed, its JSON object is still open and the part continues it
        // with a comma. Without it, the part has to open the object itself, after a comma and line
        // break unless it is the volume's first printed page.
        bool with_hdr = flags & AR_DUMP_PAGE_HDR;
        // A part that names itself follows a bare separator; the others
        // become the page's "header".
        const char *keyed = with_hdr ? ", " : first ? "{" : ",\n{";
        const char *header = with_hdr ? ", \"header\": " : first ? "{\"header\": " : ",\n{\"header\": ";
        const uint8_t *payload = pg + AR_PAGE_HDR_SIZE;
        switch (pg[AR_PAGE_OFF_TYPE]) {
        case kPgHdr: {
            if (flags & AR_DUMP_HDR) {
                // Gathering needs all pages of the header within `avail`. When it fails, control
                // drops to the fixed-part print below, even if AR_DUMP_HDR_FIXED is not set.
                evl_ptr<uint8_t> hdr{archive_hdr_from_pages(pg, avail)};
                if (hdr) {
                    uint32_t size = be32_get(payload + offsetof(ar_hdr_disk, size));
                    // The payload length counts 4088 bytes a page: a size word of 5000 gives 2
                    // pages and 8176 bytes. The minimum of one page covers a size word of 0 and
                    // keeps the length above the 1024 bytes the print requires.
                    uint32_t len = std::max<uint32_t>(hdr_pages(size), 1) * AR_HDR_PAGE_PAYLOAD;
                    // A header that fails to print half-way has printed its
                    // fixed part: the page is closed either way.
                    (void)archive_hdr_print(io->nr, header, offs, len, hdr.get());
                    return true;
                }
            } else if (!(flags & AR_DUMP_HDR_FIXED)) {
                return false;
            }
            // Here the length is the space taken in the file, so it counts whole pages: 5000
            // header bytes give 2 * 4096 = 8192.
            uint32_t size = be32_get(payload + offsetof(ar_hdr_disk, size));
            if (archive_hdr_print_fixed(header, offs, std::max<uint32_t>(hdr_pages(size), 1) * 4096, payload))
                return false;
            // The fixed-part print leaves its own object open. This brace closes that one;
            // print_page closes the page's object.
            fputs("}", stdout);
            return true;
        }
        case kPgCi:
            // The printer's result 0 means it wrote something. Any other result counts as not
            // printed, so print_page adds no closing brace.
            return (flags & AR_DUMP_CI) && ar_ci_dump(keyed, offs, payload) == 0;
        case kPgLeaf:
        case kPgDir:
            if (!(flags & AR_DUMP_TREE))
                return false;
            lsm_print_page_hdr(header, offs, payload);
            return true;
        case kPgGolomb:
            return (flags & AR_DUMP_GOLOMB) && lsm_golomb_print_sb(keyed, offs, payload) == 0;
        case AR_PAGE_TYPE_DATA:
            // Only the first page of a segment starts with a header; the
            // others fail the magic and print nothing.
            return (flags & AR_DUMP_SEGMENT) && ar_segment_print(keyed, offs, payload) == 0;
        default:
            return false;
        }
    }

    // Prints one page as one JSON object, or nothing at all when no flag applies to its type. The
    // closing brace is written here for both the page header and the part, so neither may close
    // the page itself.
    void print_page(const uint8_t *pg, uint32_t avail, uint64_t offs) {
        bool printed = false;
        if (flags & AR_DUMP_PAGE_HDR) {
            char json[512];
            ar_page_hdr_json(json, sizeof(json), nullptr, pg, offs, false);
            printf("%s%s", first ? "" : ",\n", json);
            printed = true;
        }
        // When page headers are the only thing asked for, the type-specific part is skipped
        // without looking at the page type.
        if (flags != AR_DUMP_PAGE_HDR && print_part(pg, avail, offs))
            printed = true;
        if (printed) {
            fputs("}", stdout);
            // Cleared only after real output, so skipped pages at the start of a volume leave no
            // stray comma in the list.
            first = false;
        }
    }
};

// Dumps one volume file. Returns 0 or the first failure.
int dump_volume(ar_io *io, const ar_dump_params *prm, uint32_t index) {
    // On object storage the name is built with index 0, whatever index was passed.
    evl_ptr<char> name{(io->dir_flags & AR_DIR_OBJECT_STORAGE) ? object_vol_name(io->name, 0)
                                                               : vol_file_name(io->name, index)};
    ar_error err;
    ar_error_init(&err);
    ar_io_file *file = nullptr;
    int r = ar_io_dir_open_file(io->dir, name.get(), 0, &file, &err);
    if (r < 0) {
        // The I/O layer returns negated evl codes; they are turned into library codes before they
        // are logged or returned.
        r = ar_evl_error(-r);
        evl_log(EVL_LOG_ERR, "failed to open '%s%c%s': %d (%s)", io->dir->path, ar_io_path_sep(io), name.get(), r,
                ar_strerror(r));
        ar_error_keep_first(&io->last_error, &err);
        return r;
    }
    ar_progress_reset(prm->progress);
    uint64_t fsize = 0;
    r = ar_io_file_get_size(file, &fsize, &err);
    if (r < 0) {
        r = ar_evl_error(-r);
        evl_log(EVL_LOG_ERR, "failed to get size of '%s': %d (%s)", file->path, r, ar_strerror(r));
        ar_error_keep_first(&io->last_error, &err);
        (void)ar_io_file_close(file, nullptr);  // read-only: a failed close loses nothing
        return r;
    }
    uint64_t offs = prm->offset;
    // The length is compared with what remains behind the offset, so offs + length is formed only
    // when it lies within the file. For a file of 40960 bytes and offset 8192, length 16384 ends
    // at 24576, while length 65536 or 0 ends at 40960. An offset behind the end leaves end below
    // offs and gives an empty page list.
    uint64_t end = prm->length && prm->length <= fsize - std::min(offs, fsize) ? offs + prm->length : fsize;
    evl_log(EVL_LOG_INFO, "file size %llu offs=%llu len=%llu end=%llu", ull(fsize), ull(offs), ull(prm->length),
            ull(end));
    ar_progress_set_total(prm->progress, end > offs ? end - offs : 0);
    printf("{\"volume\": %u, \"pages\": [", index);

    evl_ptr<uint8_t> buf{static_cast<uint8_t *>(evl_malloc(kDumpChunk))};
    page_printer pp{io, prm->flags};
    // The test offs < end comes first because end - offs is unsigned and would wrap. A tail
    // shorter than a page is not dumped, and a cancel ends the list with r still 0.
    while (offs < end && end - offs >= AR_PAGE_SIZE && !ar_io_is_canceled(io)) {
        // Rounded down to whole pages: with 10000 bytes left, 8192 are read. Pages are counted
        // from the given offset, which is not aligned here.
        uint32_t len = uint32_t(std::min<uint64_t>(kDumpChunk, (end - offs) & ~uint64_t(AR_PAGE_SIZE - 1)));
        int64_t got = ar_io_file_pread(file, buf.get(), len, offs, &err);
        if (got < 0) {
            r = ar_evl_error(int(-got));
            evl_log(EVL_LOG_ERR, "failed to read %u bytes at %llu/%llu from '%s': %d (%s)", len, ull(offs), ull(end),
                    file->path, r, ar_strerror(r));
            ar_error_keep_first(&io->last_error, &err);
            break;
        }
        // Less than one page would give zero pages and no progress, so the loop has to stop here.
        // It is only a warning: r stays 0.
        if (got < int64_t(AR_PAGE_SIZE)) {
            evl_log(EVL_LOG_WARN, "incomplete read %u/%u bytes at %llu/%llu from '%s': %d (%s)", uint32_t(got), len,
                    ull(offs), ull(end), file->path, 0, ar_strerror(0));
            break;
        }
        // After a short read only the complete pages count. For 10000 bytes that is 2 pages, and
        // the next read starts 8192 further on, at the page that was cut.
        uint32_t pages = uint32_t(got) / AR_PAGE_SIZE;
        // Each page is told how many bytes of this read follow from its start, which bounds the
        // gathering of a header over several pages.
        for (uint32_t i = 0; i < pages; i++)
            pp.print_page(buf.get() + size_t(i) * AR_PAGE_SIZE, (pages - i) * AR_PAGE_SIZE,
                          offs + uint64_t(i) * AR_PAGE_SIZE);
        offs += uint64_t(pages) * AR_PAGE_SIZE;
        ar_progress_add_read(prm->progress, uint64_t(pages) * AR_PAGE_SIZE);
        ar_progress_advance(prm->progress, uint64_t(pages) * AR_PAGE_SIZE);
    }
    // Reached after a read failure too, so the JSON opened above is closed in either case.
    fputs("]}\n", stdout);
    fflush(stdout);
    if (r == 0)
        ar_progress_done(prm->progress);
    (void)ar_io_file_close(file, nullptr);  // read-only: a failed close loses nothing
    return r;
}

}  // namespace

// Checks the parameters, then dumps either the single file or each volume in the range, writing
// one JSON object per volume. Failures inside a volume leave their details in io->last_error.
extern "C" ZEPX_API int archive_dump_all_pages(ar_io *io, const ar_dump_params *prm) {
    if (!io || !prm || !io->dir || !io->name) {
        evl_log(EVL_LOG_ERR, "archive_dump_all_pages: %s, rc=%d",
                !io || !prm ? "no I/O object or parameters" : "the I/O object is not bound to an archive",
                AR_E_INVALID);
        return AR_E_INVALID;
    }
    if (prm->vol_end < prm->vol_start) {
        evl_log(EVL_LOG_ERR, "ar#%u: archive_dump_all_pages: vol_end=%d < vol_start=%d", io->nr, int(prm->vol_end),
                int(prm->vol_start));
        return AR_E_INVALID;
    }
    // The offset and length are applied to each volume file separately and not to the archive as a
    // whole.
    if (prm->vol_end != prm->vol_start && (prm->offset || prm->length)) {
        evl_log(EVL_LOG_ERR,
                "ar#%u: archive_dump_all_pages: offset and length options are valid only for single volume", io->nr);
        return AR_E_INVALID;
    }
    if (prm->flags == 0) {
        evl_log(EVL_LOG_ERR, "archive_dump_pages: flags=0 nothing to do");
        return AR_E_INVALID;
    }
    // Without separate volume files there is one object to read, so the volume range is not used
    // to select anything.
    if (!(io->dir_flags & AR_DIR_VOLUMES) || (io->dir_flags & AR_DIR_OBJECT_STORAGE))
        return dump_volume(io, prm, 0);

    std::vector<ar_vol_dirent> vols;
    ar_error err;
    ar_error_init(&err);
    int r = vol_enum_dir(io, &vols, UINT32_MAX, &err);
    if (r < 0) {
        evl_log(EVL_LOG_ERR, "ar#%u: failed to enumerate '%s%c%s' volumes: err=%d", io->nr, io->dir->path,
                ar_io_path_sep(io), io->name, r);
        ar_error_keep_first(&io->last_error, &err);
        return r;
    }
    // A failed volume does not stop the others; the first failure is what the caller gets.
    int first = 0;
    for (const ar_vol_dirent &v : vols) {
        if (v.index < prm->vol_start || v.index > prm->vol_end)
            continue;
        int e = dump_volume(io, prm, v.index);
        if (!first)
            first = e;
    }
    return first;
}

// Finds a header through the search used by open and prints it, using a temporary read-only
// archive object. The close and the free run whether or not the search succeeded.
extern "C" ZEPX_API int archive_dump_headers(ar_io_dir *dir, const char *name, int32_t volume, int64_t offset,
                                             ar_error *err) {
    if (!dir || !name) {
        evl_log(EVL_LOG_ERR, "archive_dump_headers: no directory or name, rc=%d", AR_E_INVALID);
        return AR_E_INVALID;
    }
    archive *ar = archive_alloc();
    if (!ar)
        return AR_E_INVALID;
    ar_io_set_dir(&ar->io, dir, name, AR_MODE_READONLY);
    // Gives the archive the I/O object's number, so log lines printed from either carry the same
    // "ar#" number.
    ar->file_id = ar->io.nr;
    std::vector<uint32_t> indexes;
    uint32_t found_pos = 0;
    int r = archive_open_search(ar, &indexes, false, &found_pos, volume, offset, err);
    evl_assert(r <= 0);
    if (r)
        evl_log(EVL_LOG_ERR, "ar#%u: failed to open archive path=\"%s\", err=%d", ar->file_id,
                ar->io.path ? ar->io.path : name, r);
    else
        r = archive_hdr_dump(ar);
    fflush(stdout);
    ar_error fin;
    ar_error_init(&fin);
    int f = ar_io_fini(&ar->io, &fin);
    // Without a place for the error, its contents have to be released here.
    if (err)
        ar_error_keep_first(err, &fin);
    else
        ar_error_fini(&fin);
    if (f)
        evl_log(EVL_LOG_ERR, "ar#%u: failed to close archive: err=%d", ar->file_id, f);
    archive_free(ar);
    // A failed search or print takes precedence over a failed close.
    return r ? r : f;
}
