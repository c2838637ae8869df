// The content-defined chunk rule written out straight (plain CRC-32C over
// the window), and the cuts the library's ar_hb_chunk_size gives for a
// queue, for tests that compare the two or check the write road against
// the cuts.
#pragma once

#include "content/item.h"
#include "runtime/bufqueue.h"
#include "support/test_bytes.h"

#include <algorithm>
#include <cstdint>
#include <vector>

struct chunk_settings {
    uint32_t width, step, bits;
};

// The rule, written out: the whole buffer when final and at most 512 KiB,
// nothing when not final and shorter; else the first candidate
// c = d + 64 KiB + k * step below the capped length whose window CRC has its
// low bits clear, else the capped length.
inline uint32_t model_chunk(const uint8_t *data, size_t len, uint64_t start, bool final, chunk_settings s) {
    if (final && len <= 0x80000)
        return uint32_t(len);
    if (!final && len < 0x80000)
        return 0;
    uint64_t a = start % s.step;
    uint64_t cap = 0x80000 - a;
    uint64_t b = std::min<uint64_t>(len, cap);
    uint64_t d = a ? s.step - a : 0;
    for (uint64_t c = d + 65536; c < b; c += s.step) {
        uint32_t crc = plain_crc32c(data + c - s.width, s.width);
        if ((crc & ((1u << s.bits) - 1)) == 0)
            return uint32_t(c);
    }
    return uint32_t(b);
}

// The model's cuts of a whole stream of `data` from stream offset `start`.
inline std::vector<uint32_t> model_cuts(const std::vector<uint8_t> &data, uint64_t start, chunk_settings s) {
    std::vector<uint32_t> out;
    size_t pos = 0;
    for (bool final : {false, true}) {
        while (pos < data.size()) {
            uint32_t n = model_chunk(data.data() + pos, data.size() - pos, start, final, s);
            if (!n)
                break;
            out.push_back(n);
            pos += n;
            start += n;
        }
    }
    return out;
}

// The cuts ar_hb_chunk_size gives for everything queued in `q` (consumed),
// the queue's first byte at stream offset `start`, as the item layer cuts a
// whole stream: non-final while a chunk is decided, then final.
inline std::vector<uint32_t> queue_cuts(bufqueue *q, uint64_t start, chunk_settings s) {
    std::vector<uint32_t> out;
    for (bool final : {false, true}) {
        while (bufqueue_len(q)) {
            uint32_t n = ar_hb_chunk_size(q, start, final, s.width, s.step, s.bits);
            if (!n)
                break;
            out.push_back(n);
            bufqueue_consume(q, n);
            start += n;
        }
    }
    return out;
}
