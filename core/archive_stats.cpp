// Statistics sections, state lines and the periodic statistics timer.
#include "core/archive_stats.h"

#include "core/archive.h"
#include "core/segment_stats.h"
#include "index/lsm.h"
#include "io/archive_volume.h"
#include "io/hex.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"
#include "runtime/evl_timer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace {

using ull = unsigned long long;

// The first run of ar_update_bottleneck only records a baseline and arms the timer with this
// shorter delay, so the first measured interval is about 10 seconds. Later runs use kPeriodicMs.
constexpr uint64_t kPeriodicFirstMs = 10000;
constexpr uint64_t kPeriodicMs = 30000;
// Split sizes from here on mean "no split" (all ones with the low 12 bits
// cleared included).
constexpr uint64_t kSplitNoneFrom = UINT64_MAX - 4095;

// Frees the text that ar_perf_time_stat_fmt returns. A unique_ptr skips its deleter for null, so a
// failed format needs no extra handling.
struct perf_text_deleter {
    void operator()(char *p) const { evl_free(p); }
};
using perf_text = std::unique_ptr<char, perf_text_deleter>;

// The maps in the order of the statistics sections.
std::array<const lsm_tree *, 9> stats_maps(const archive *ar) {
    // Entries can be null, so callers test each one before use.
    return {ar->name_map,   ar->data_map,  ar->segment_map, ar->dedup_map, ar->nlink_map,
            ar->unused_map, ar->slice_map, ar->key_map,     ar->witness_map};
}

// Pages read, pages written and on-disk pages of one map ("%llu/%llu/%llu").
struct map_pages {
    ull read = 0, written = 0, size = 0;
    explicit map_pages(const lsm_tree *t) {
        // A null map keeps the zeros and shows up in the log as 0/0/0.
        if (!t)
            return;
        read = t->rd_stats.leaf + t->rd_stats.dir;
        written = t->pages_written;
        size = lsm_get_tree_sz(t) / 4096;
    }
};

// The shifts drop the remainder: 1500000 bytes are logged as 1MB, and less than 1048576 bytes as
// 0MB.
void log_items_line(int level, const archive *ar) {
    evl_log(level, "ar#%u: items: opened=%u read=%lluMB write=%lluMB queue=%lluMB data/c=%lluMB", ar->file_id,
            ar->opened_items_cnt, ull(ar->user_bytes_read >> 20), ull(ar->user_bytes_written >> 20),
            ull(uint64_t(ar->sg_write_queue_bytes) >> 20), ull(ar->written_since_commit >> 20));
}

void log_map_pages_line(int level, const archive *ar) {
    map_pages n(ar->name_map), d(ar->data_map), dd(ar->dedup_map), s(ar->segment_map), u(ar->unused_map);
    evl_log(level,
            "lsm#%u: pgs r/w/s: name=%llu/%llu/%llu data=%llu/%llu/%llu dedup=%llu/%llu/%llu "
            "seg=%llu/%llu/%llu umap=%llu/%llu/%llu",
            ar->file_id, n.read, n.written, n.size, d.read, d.written, d.size, dd.read, dd.written, dd.size,
            s.read, s.written, s.size, u.read, u.written, u.size);
}

// A zero total gives 0.0 instead of a division by zero.
double percent_of(uint64_t part, uint64_t total) { return total ? 100.0 * double(part) / double(total) : 0.0; }

}  // namespace

// Builds the optional parts in small local buffers that stay empty when they do not apply, then
// joins them in one snprintf. The result is snprintf's: the length of the whole text without the
// terminator, so a value of `size` or more means the text in `buf` was cut.
int archive_desc_str(char *buf, size_t size, archive *ar) {
    const ar_io *io = &ar->io;

    char vol_pos[40] = "";
    uint64_t chain_start = ar->chain_start_pg * 4096;
    // The suffix gives the volume index and the offset inside that volume. With a volume starting
    // at 1048576 and a chain start of 1052672, the offset is 4096. Object storage and an empty
    // volume list leave it out.
    if (!ar_is_object_storage(ar) && !io->vols.empty()) {
        const ar_volume *vol = vol_lookup(io, chain_start);
        evl_snprintf(vol_pos, sizeof(vol_pos), ":%u:%llu", vol->index, ull(chain_start - vol->start));
    }
    char split[40] = "";
    if (io->split_size < kSplitNoneFrom)
        evl_snprintf(split, sizeof(split), " split=%lluMB", ull(io->split_size >> 20));
    // A fixed rate takes precedence over the adaptive percentage: a rate of 10240 prints wr=10KB,
    // and only with a zero rate does a percentage of 30 print wr=30%.
    char wr[40] = "";
    if (io->write_rate.rate)
        evl_snprintf(wr, sizeof(wr), " wr=%lluKB", ull(io->write_rate.rate >> 10));
    else if (io->adapt.percent)
        evl_snprintf(wr, sizeof(wr), " wr=%u%%", io->adapt.percent);
    char rd[40] = "";
    if (io->read_rate.rate)
        evl_snprintf(rd, sizeof(rd), " rd=%lluKB", ull(io->read_rate.rate >> 10));

    // Only a positive result of lsm_nonempty counts as a witness.
    bool witness = ar->witness_map && lsm_nonempty(ar->witness_map) > 0;
    const char *type = ar->meta[AR_META_TYPE] ? ar->meta[AR_META_TYPE] : "";
    // Each feature has a fixed position, with a dash when it is off. The 'b' is inverted: it
    // appears when AR_IO_DIRECT is not set. The temporary from ar_uuid_hex lives until the end of
    // this statement, so its `str` stays valid for the call.
    return snprintf(buf, size,
                    "mode=%s reopen=%d:%d commit=%llu/%llu size=%llu%s/%llu%s%s%s uuid=%s type=%s "
                    "features=%c%c%c%c%c%c%c%c%c",
                    ar_mode_to_string(io->mode), ar_io_reopen_enabled(io) ? 1 : 0, io->reopen_timeout_ms,
                    ull(ar->last_reuse_seq), ull(ar->last_commit_seq), ull(chain_start), vol_pos,
                    ull(ar_io_get_archive_size(io)), split, wr, rd, ar_uuid_hex(ar->uuid).str, type,
                    ar->dedup ? 'd' : '-', ar->encr_alg ? 'e' : '-', witness ? 'n' : '-', ar->autocommit_on ? 'a' : '-',
                    (ar->flags & AR_FLAG_ALLOW_UPGRADE) ? 'u' : '-', (ar->commit_flags & AR_COMMIT_FLUSH) ? 'm' : '-',
                    (io->flags & AR_IO_DIRECT) ? '-' : 'b', (io->dir_flags & AR_DIR_COARSE_PUNCH) ? 'h' : '-',
                    (io->flags & AR_IO_RO_VOLUMES) ? 'p' : '-');
}

// Both percentages are shares of u.total, which is not printed itself: 25 unused of 200 in total
// gives 12.50%.
void ar_show_space_usage(int level, archive *ar) {
    ar_space_usage u;
    archive_get_space_usage(ar, &u);
    evl_log(level,
            "ar#%u: slices=%u user=%lluMB data=%lluMB meta=%lluMB unused=%lluMB/%.2f%% deallocated=%lluMB/%.2f%%",
            ar->file_id, ar->slice_cnt, ull(u.user >> 20), ull(u.data >> 20), ull(u.meta >> 20), ull(u.unused >> 20),
            percent_of(u.unused, u.total), ull(u.deallocated >> 20), percent_of(u.deallocated, u.total));
}

extern "C" ZEPX_API void archive_stats_dump(int level, archive *ar, uint32_t mask) {
    if (!ar)
        return;
    if (mask & AR_STATS_IO)
        ar_io_stats_dump(level, &ar->io);
    if (mask & AR_STATS_MAPS)
        for (const lsm_tree *t : stats_maps(ar))
            if (t)
                lsm_rd_stats_dump(level, t);
    // A readonly archive stops here, even when `mask` asks for more. This also leaves out the wait
    // stats, including their read and decompression times.
    if (ar->io.mode == AR_MODE_READONLY)
        return;

    if (mask & AR_STATS_ALLOC) {
        if (perf_text txt{ar_perf_time_stat_fmt(&ar->space.alloc_stat)}) {
            const ar_space_stats &s = ar->space.stats;
            // Average pages per dropped extent, guarded against no extents: 12 pages in 5 extents
            // print 2.4.
            double avg = s.dropped_exts ? double(s.dropped_pgs) / double(s.dropped_exts) : 0.0;
            evl_log(level,
                    "ar#%u: umap allocations=%s nr=%llu pgs=%llu runs=%llu skip=%llu skip/find=%llu; left exts=%llu "
                    "pgs=%llu (avg=%.1f)",
                    ar->file_id, txt.get(), ull(s.reuse_cnt), ull(s.reused_pgs), ull(s.populate_passes),
                    ull(s.skipped_kicks), ull(s.failed_searches), ull(s.dropped_exts), ull(s.dropped_pgs), avg);
        }
    }
    if (mask & AR_STATS_COMMITS) {
        if (perf_text txt{ar_perf_time_stat_fmt(&ar->commit_stat)})
            evl_log(level, "ar#%u: commits: %s", ar->file_id, txt.get());
    }
    // These totals are fed by the merges in ar_update_bottleneck, so time measured since its last
    // run may not be included yet.
    if (mask & AR_STATS_WAITS) {
        auto total_ms = [](const ar_perf_time_stat &st) { return ull(ar_perf_time_stat_get(&st).total_us / 1000); };
        evl_log(level, "ar#%u: wait stats: wr %llu rd %llu compr %llu decompr %llu (ms)", ar->file_id,
                total_ms(ar->write_wait), total_ms(ar->read_wait), total_ms(ar->compr_wait),
                total_ms(ar->decompr_wait));
    }
    if (mask & AR_STATS_MAPS)
        for (const lsm_tree *t : stats_maps(ar))
            if (t)
                lsm_stats_dump(level, t);
    if (mask & AR_STATS_SEGMENTS)
        ar_segstats_log(uint32_t(level), ar, &ar->segstats);
}

// Reads process-wide counters, so it needs no archive. Each is loaded separately, so the figures
// need not form one consistent snapshot, and the "<=" in the text is not checked here.
extern "C" ZEPX_API void archive_stat_dump(int level) {
    evl_log(level, "archive stat: opened: archives=%llu, items=%llu", ull(ar_opened_archives.load()),
            ull(ar_opened_items.load()));
    evl_log(level,
            "archive stat: items_write_queue (%lluKB) + sg_delayed_queue (%lluKB) + sg_write_queue (%lluKB) + "
            "io_write_queue (%lluKB) <= limit (%lluKB)",
            ull(ar_items_write_queue.load() >> 10), ull(ar_sg_delayed_queue.load() >> 10),
            ull(ar_sg_write_queue.load() >> 10), ull(ar_io_write_queue.load() >> 10),
            ull(ar_global_limit.load() >> 10));
}

void ar_update_bottleneck(archive *ar) {
    uint64_t now = get_abs_time_us();
    // Zero marks an archive that has not been sampled. That run skips the evaluation, since there
    // is no earlier time to measure from.
    bool first = ar->last_sample_us == 0;
    const ar_io_stats &ios = ar->io.stats;
    if (!first) {
        uint64_t w = ar_perf_time_stat_get(&ar->io.write_time).total_us;
        uint64_t r = ar_perf_time_stat_get(&ar->io.read_time).total_us;
        uint64_t c = ar_perf_time_stat_get(&ar->compr_wait_wnd).total_us;
        uint64_t d = ar_perf_time_stat_get(&ar->decompr_wait_wnd).total_us;
        // Each side is represented by its larger time, not by the sum.
        uint64_t io = std::max(w, r), cpu = std::max(c, d);
        // A clock that did not advance gives 0; the unsigned subtraction would otherwise wrap to a
        // huge interval.
        uint64_t elapsed = now > ar->last_sample_us ? now - ar->last_sample_us : 0;

        // The source is blamed unless one side took more than half the interval. With
        // elapsed=30000000, w=18000000, r=3000000, c=6000000 and d=0, io is 18000000 and exceeds
        // both cpu and 15000000, so the code is write, with percentages 60, 10, 20 and 0. Equal w
        // and r count as read, equal c and d as decompression.
        uint32_t code = AR_BOTTLENECK_SOURCE;
        if (io >= cpu && io * 100 > 50 * elapsed)
            code = w > r ? AR_BOTTLENECK_WRITE : AR_BOTTLENECK_READ;
        else if (io < cpu && cpu * 100 > 50 * elapsed)
            code = c > d ? AR_BOTTLENECK_COMPRESSION : AR_BOTTLENECK_DECOMPRESSION;
        // With no elapsed time the earlier percentages stay. Nothing caps the values at 100.
        if (elapsed) {
            ar->pct_write = uint32_t(w * 100 / elapsed);
            ar->pct_read = uint32_t(r * 100 / elapsed);
            ar->pct_compr = uint32_t(c * 100 / elapsed);
            ar->pct_decompr = uint32_t(d * 100 / elapsed);
        }
        // Logged only when the verdict changes, while the percentages are refreshed on every
        // sample with elapsed time.
        if (code != ar->bottleneck) {
            ar->bottleneck = code;
            evl_log(int(ar->bottleneck_log_level),
                    "ar#%u: bottleneck = '%s' (write = %d%%, read = %d%%, compression/encryption = %d%%, "
                    "decompression/decryption = %d%%)",
                    ar->file_id, archive_get_bottleneck_str(code), int(ar->pct_write), int(ar->pct_read),
                    int(ar->pct_compr), int(ar->pct_decompr));
        }

        // Reads and writes are compared with the last sample separately, so an idle archive logs
        // none of these lines.
        if (evl_log_lvl(EVL_LOG_INFO)) {
            if (ios.pages_read != ar->sample_pages_read) {
                log_items_line(EVL_LOG_INFO, ar);
                log_map_pages_line(EVL_LOG_INFO, ar);
                ar_io_stats_dump(EVL_LOG_INFO, &ar->io);
            }
            if (ios.pages_written != ar->sample_pages_written) {
                ar_io_write_dump(EVL_LOG_INFO, &ar->io);
                ar_segstats_log(EVL_LOG_INFO, ar, &ar->segstats);
                ar_show_space_usage(EVL_LOG_INFO, ar);
            }
        }
    }

    // Runs on the first call too: the time stored here makes the next call evaluate an interval.
    // The merges must follow the reads above, which use the same window stats.
    ar->last_sample_us = now;
    ar_perf_time_stat_merge(&ar->compr_wait, &ar->compr_wait_wnd);
    ar_perf_time_stat_merge(&ar->decompr_wait, &ar->decompr_wait_wnd);
    ar_perf_time_stat_merge(&ar->write_wait, &ar->io.write_time);
    ar_perf_time_stat_merge(&ar->read_wait, &ar->io.read_time);
    ar->sample_pages_read = ios.pages_read;
    ar->sample_pages_written = ios.pages_written;

    // Rearms the timer on every path, which keeps the sampling going.
    mod_timer(&ar->periodic_timer, first ? kPeriodicFirstMs : kPeriodicMs);
}
