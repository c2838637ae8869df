// The per-archive I/O object: set-up, cancellation and settings.
#include "io/archive_io.h"
#include "io/archive_io_dir.h"

#include "runtime/evl_alloc.h"
#include "runtime/evl_co.h"
#include "runtime/evl_log.h"

void ar_io_init(ar_io *io) {
    io->nr = 0;
    io->archive_size = 0;
    io->meta_tail = 0;
    io->data_meta_boundary = 0;
    io->flags = AR_IO_DIRECT;
    evl_co_mutex_init(&io->cancel_lock);
    ar_error_init(&io->last_error);
    io->kick_threshold = AR_IO_MAX_REQ;
    io->write_error = 0;
    io->write_rate = 0;
    io->write_rate_percent = 0;
    io->read_rate = 0;
    io->reopen_timeout_ms = 0;
    io->pages_read = 0;
    io->pages_written = 0;
    io->dir = nullptr;
    io->lock_file = nullptr;
    io->name = nullptr;
    io->path = nullptr;
    io->mode = AR_MODE_READONLY;
    io->dir_flags = 0;
    io->split_size = UINT64_MAX;
    evl_loop *loop = evl_context_loop(evl_context_current());
    io->ctx = loop ? evl_context_alloc(loop) : nullptr;
    io->owner = nullptr;
}

int ar_io_fini(ar_io *io, ar_error *error) {
    if (!io->ctx)
        return 0;
    // Queues, volumes and the directory join here with the I/O object.
    if (io->lock_file) {
        ar_io_file_close(io->lock_file, nullptr);
        io->lock_file = nullptr;
    }
    evl_free(io->name);
    io->name = nullptr;
    evl_free(io->path);
    io->path = nullptr;
    ar_error_move(error, &io->last_error);
    evl_context_put(io->ctx);
    io->ctx = nullptr;
    return 0;
}

void ar_io_cancel(ar_io *io) {
    evl_mutex_guard guard(&io->cancel_lock);
    if (io->flags & AR_IO_CANCELED)
        return;
    io->flags |= AR_IO_CANCELED;
    if (io->ctx)
        evl_context_cancel(io->ctx);
    io->write_rate_percent = 0;
    // Waking throttled readers and writers joins with the I/O queues.
}

int ar_io_is_canceled(const ar_io *io) {
    return io->ctx && evl_context_is_canceled(io->ctx) ? AR_E_CANCELED : 0;
}

void ar_io_set_split_size(ar_io *io, uint64_t size) {
    // Applying the size to a bound directory joins with the volumes.
    io->split_size = size;
}

void ar_io_set_read_rate(ar_io *io, uint32_t rate) {
    io->read_rate = rate;
}

void ar_io_set_write_rate(ar_io *io, uint32_t rate) {
    io->write_rate_percent = 0;
    io->write_rate = rate;
}

void ar_io_set_write_rate_percent(ar_io *io, uint32_t percent) {
    evl_assert(percent < 100);
    io->write_rate = 0;
    io->write_rate_percent = percent;
}

uint64_t ar_io_get_bytes_read(const ar_io *io) { return io->pages_read * 4096; }
uint64_t ar_io_get_bytes_written(const ar_io *io) { return io->pages_written * 4096; }
uint64_t ar_io_get_archive_size(const ar_io *io) { return io->archive_size; }
