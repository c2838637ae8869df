/*
 * Checks the name map from the bottom up: the order of path names, the byte layout of its keys and
 * values, the helpers on item records, and then whole trees of entries spread over memory and disk
 * levels. The order is tested against a slow second implementation, model_cmp, which splits names
 * into components of code points; the same model later orders the reference map for the random
 * tree runs. Names, streams and user values go in through small wrappers that borrow std::string
 * bytes, and come back as plain comparable structs, so a failed comparison prints both sides. The
 * random tests use fixed seeds, and the tree tests move entries down only by explicit merges.
 */
#include "index/lsm_name_map.h"

#include "core/archive.h"
#include "core/archive_maps.h"
#include "index/lsm.h"
#include "index/lsm_iter.h"
#include "io/archive_io.h"
#include "io/archive_io_dir.h"
#include "io/page_cache.h"
#include "io/page_vec.h"
#include "io/utf8.h"
#include "runtime/evl_alloc.h"
#include "runtime/evl_log.h"
#include "support/lsm_keys.h"
#include "support/lsm_store_fixture.h"
#include "support/lsm_tree.h"
#include "support/page_store.h"
#include "support/runtime_fixture.h"
#include "support/test_backend.h"

#include <zepx/ar_error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

ar_name N(std::string &&) = delete;  // would point into a temporary
// The result borrows the bytes of s, so s must stay alive and unchanged for as long as the ar_name
// is used. The const_cast is there only because ar_name holds a non-const pointer.
ar_name N(const std::string &s) { return {const_cast<char *>(s.data()), uint32_t(s.size())}; }

// A name with null data reads as the empty string, so an unset name can be compared like any
// other.
std::string str(const ar_name &n) { return std::string(n.data ? n.data : "", n.len); }

// Descriptor and bytes of a built key share one block, so a single evl_free releases both. Built
// values have the same type and go through this deleter too.
struct key_free {
    void operator()(lsm_key *k) const { evl_free(k); }
};
using key_ptr = std::unique_ptr<lsm_key, key_free>;

// Two lowercase digits for a byte. The loop variable is unsigned so that the shift yields an index
// from 0 to 15 for high bytes as well: 0xC3 gives 12 and 3, written "c3".
std::string hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Reverse of hex. Spaces are dropped first, so the expected bytes in the tables can be grouped by
// field; a digit left without a partner at the end is ignored.
std::string unhex(const std::string &text) {
    std::string s;
    std::string h;
    for (char c : text)
        if (c != ' ')
            h += c;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

// Compares through the function under test. The two ar_names point into the parameters, so
// literals passed by a caller work: their temporary strings last until the call has returned.
int paths_cmp(const std::string &a, const std::string &b) {
    ar_name na = N(a), nb = N(b);
    return ar_paths_cmp(&na, &nb);
}

// Takes the log lines of a test.
struct log_capture {
    std::vector<std::string> lines;
    log_capture() {
        // The sink holds a pointer to this object, so the capture must stay where it was built
        // until its destructor removes the sink.
        evl_log_set_sink([this](int, const std::string &line) { lines.push_back(line); });
    }
    // Installs an empty sink rather than the previous one, so captures do not nest: the end of an
    // inner one would silence the outer one.
    ~log_capture() { evl_log_set_sink({}); }
};

// Owns an ar_item_info for the length of a test.
struct item_guard {
    ar_item_info info;
    item_guard() { ar_item_info_init(&info); }
    // Frees whatever the record holds at that moment. A test that decodes without copying must
    // therefore clear the borrowed name before the guard goes out of scope.
    ~item_guard() { ar_item_info_free(&info); }
    ar_item_info *operator->() { return &info; }
};

// Plain copy of one stream record, free of tree links, so that whole lists can be compared with ==
// and printed on failure.
struct stream_rec {
    uint8_t id;
    uint64_t data_id, size;
    bool written;
    bool operator==(const stream_rec &) const = default;
};

std::ostream &operator<<(std::ostream &os, const stream_rec &r) {
    // The id is widened because a uint8_t would be printed as a character.
    return os << "{" << unsigned(r.id) << ", " << r.data_id << ", " << r.size << (r.written ? ", w}" : "}");
}

// Flattens the stream tree by walking it from its first node. The result is in ascending stream
// id, so lists it is compared with have to be written in that order.
std::vector<stream_rec> records(const ar_streams &s) {
    std::vector<stream_rec> out;
    for (ar_stream_info *r = ar_streams_first(&s); r; r = ar_streams_next(&s, r))
        out.push_back({r->stream_id, r->data_id, r->size, r->written != 0});
    return out;
}

// --- the path order written from its meaning, for comparison ---

// A name as components of code points, split at unescaped '/'; a byte that
// begins no valid sequence becomes 0x110000 + byte, a final '\' itself.
std::vector<std::vector<uint32_t>> components(const std::string &s) {
    // Starts with one empty component, so "" gives one empty component and "d/" gives "d" followed
    // by an empty one. That is what places "d/" before "d/a".
    std::vector<std::vector<uint32_t>> out(1);
    // Reads one code point at i and moves i past it. A byte that starts no valid sequence uses up
    // one byte only, so decoding resumes at the very next byte.
    auto read = [&](size_t &i) -> uint32_t {
        auto b = uint8_t(s[i]);
        if (b < 0x80)
            return i++, b;
        uint32_t c;
        const char *e = ar_utf8_tounicode_slow(s.data() + i, s.size() - i, &c);
        if (!e)
            return i++, 0x110000 + b;
        i = size_t(e - s.data());
        return c;
    };
    for (size_t i = 0; i < s.size();) {
        uint32_t c = read(i);
        // i already stands after the '\' here, so the size test tells an escape from a final
        // unpaired '\'. For a\/b the '/' is read as the escaped character and the name stays one
        // component of three characters: a, / and b.
        bool escaped = c == '\\' && i < s.size();
        if (escaped)
            c = read(i);
        if (c == '/' && !escaped)
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

// Packs folded character and code point into one number, so a single comparison looks at the fold
// first and at the code point on a tie. 'A' is 0x41 over 0x41 and 'a' is 0x41 over 0x61, which
// puts both before 'B' with 'A' first.
uint64_t char_rank(uint32_t c) {
    // Stray bytes, marked by values from 0x110000, skip the folding and so rank after real
    // characters.
    uint32_t f = c < 0x80 ? (c >= 'a' && c <= 'z' ? c - 32 : c) : c >= 0x110000 ? c : ar_unicode_toupper(c);
    return uint64_t(f) << 32 | c;
}

// Entries of a directory (leaves) before its subdirectories' contents; at
// one level components by folded character, then code point, shorter first.
int model_cmp(const std::string &a, const std::string &b) {
    auto ca = components(a), cb = components(b);
    for (size_t j = 0; j < std::min(ca.size(), cb.size()); j++) {
        // Depth is looked at before the text. For d/z and d/a/x the first components agree, then z
        // is a leaf while a is still a directory, so d/z comes first although z is greater than a.
        // Names with different numbers of components are decided at the latest at the last
        // component of the shorter one.
        bool deeper_a = j + 1 < ca.size(), deeper_b = j + 1 < cb.size();
        if (deeper_a != deeper_b)
            return deeper_a ? 1 : -1;
        const auto &x = ca[j], &y = cb[j];
        // The first differing code point settles it, even when only the case differs: Ab comes
        // before aa, because A against a is decided before b against a is seen.
        for (size_t i = 0; i < std::min(x.size(), y.size()); i++)
            if (char_rank(x[i]) != char_rank(y[i]))
                return char_rank(x[i]) < char_rank(y[i]) ? -1 : 1;
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
    }
    return ca.size() == cb.size() ? 0 : ca.size() < cb.size() ? -1 : 1;
}

// Random names from pieces chosen to share prefixes and to cross the
// places where the order decides: case, multi-byte characters with
// neighbouring continuation bytes, escapes of '/', '\' and letters.
std::vector<std::string> random_names(std::mt19937_64 &rng, size_t n, const std::vector<std::string> &pieces,
                                      size_t max_pieces) {
    // Half of the names after the first extend an earlier one, which gives long shared prefixes.
    // The extension may be empty, so exact duplicates occur, as does the empty name, and chains of
    // extensions can exceed max_pieces.
    std::vector<std::string> names;
    while (names.size() < n) {
        std::string s;
        if (!names.empty() && rng() % 2)
            s = names[rng() % names.size()];  // extend an earlier name
        size_t k = rng() % (max_pieces + 1);
        for (size_t i = 0; i < k; i++)
            s += pieces[rng() % pieces.size()];
        names.push_back(s);
    }
    return names;
}

// The position of the entries matters: DifferenceAtEveryPosition draws from the first 17, which
// are all ASCII. A new multi-byte piece belongs after them. '/' is listed three times to make
// deeper paths more frequent.
const std::vector<std::string> utf8_pieces = {
    "a", "A", "b", "B", "s", "S", "z", "0", "-", ".", "ab", "/", "/", "/", "\\/", "\\\\", "\\a", "\\\xC3\xA9",
    "\xC3\xA9",          // é
    "\xC3\x89",          // É
    "\xC3\xA0",          // à
    "\xC3\x9F",          // ß
    "\xC5\xBF",          // ſ, uppercase S
    "\xD1\x8F",          // я
    "\xD0\x91",          // Б
    "\xE2\x82\xAC",      // €
    "\xF0\x90\x90\x80",  // 𐐀
    "\xF0\x90\x90\xA8",  // 𐐨, uppercase 𐐀
};

// Lead and continuation bytes are separate pieces, so joining them sometimes yields a valid
// character, such as C3 A9, and often a cut or stray sequence. This drives the handling of names
// that are not UTF-8.
const std::vector<std::string> byte_pieces = {"a", "A", "/", "\\", "\xC3", "\xA9", "\x89", "\x80", "\xFF",
                                              "\xE2", "\x82", "\xAC", "\xF0", "\x90", "\xC0"};

// Insertion sort: safe whatever the comparator does.
void insertion_sort(std::vector<std::string> &v) {
    // std::sort has undefined behaviour when the comparator is inconsistent, which is the very
    // thing under test. Here j only falls, so the loop ends for any answers. Swapping on > 0 alone
    // keeps equal names in their given order.
    for (size_t i = 1; i < v.size(); i++)
        for (size_t j = i; j > 0 && paths_cmp(v[j - 1], v[j]) > 0; j--)
            std::swap(v[j - 1], v[j]);
}

// Checks that the order on `names` is a total preorder: antisymmetric, and
// after sorting every class of equal names is one run and every pair in
// sorted order compares as it lies.
void expect_total_preorder(std::vector<std::string> names) {
    // j starts at i, so a name is also compared with itself. There ab and ba come from the same
    // comparison, and ab == -ba then forces the result to be 0.
    for (size_t i = 0; i < names.size(); i++)
        for (size_t j = i; j < names.size(); j++) {
            int ab = paths_cmp(names[i], names[j]), ba = paths_cmp(names[j], names[i]);
            ASSERT_TRUE(ab >= -1 && ab <= 1);
            ASSERT_EQ(ab, -ba) << testing::PrintToString(names[i]) << " vs " << testing::PrintToString(names[j]);
        }
    insertion_sort(names);
    // run_end[i] is the index of the last name that compares equal to names[i] in the sorted list.
    std::vector<size_t> run_end(names.size());
    for (size_t i = 0; i < names.size(); i++) {
        size_t e = i;
        for (size_t j = i + 1; j < names.size(); j++) {
            int r = paths_cmp(names[i], names[j]);
            ASSERT_LE(r, 0) << testing::PrintToString(names[i]) << " sorted before " << testing::PrintToString(names[j]);
            if (r == 0) {
                // Names equal to names[i] have to follow it without a gap. If i + 1 is equal, i +
                // 2 greater and i + 3 equal again, e is still i + 1 when j - 1 is i + 2, and the
                // check fails.
                ASSERT_EQ(e, j - 1) << "equal names not adjacent: " << testing::PrintToString(names[i]);
                e = j;
            }
        }
        run_end[i] = e;
    }
    // Members of a run must agree on where it ends, which makes equality transitive. If A ties
    // with B and B with C but A is less than C, the run of A ends at B while that of B ends at C.
    for (size_t i = 0; i < names.size(); i++)
        for (size_t j = i + 1; j <= run_end[i]; j++)
            ASSERT_EQ(run_end[j], run_end[i]) << testing::PrintToString(names[i]) << " ~ "
                                              << testing::PrintToString(names[j]);
}

// ===================== path order =====================

struct ordered_pair {
    const char *a, *b;  // a sorts before b
};

// Rows are checked in both directions and against the model, so a mistake in the table shows up
// apart from one in the comparison. An escaped '/' counts as the character 0x2F, hence d/a\/b
// before d/a0, as '0' is 0x30. "a" precedes "/" because "/" is two empty components, so its first
// one is a directory.
TEST(PathsCmp, OrderingTable) {
    const ordered_pair cases[] = {
        // entries of a directory before the contents of its subdirectories
        {"d/z", "d/a/x"},
        {"d/ab", "d/a/x"},
        {"d/a/x", "d/ab/y"},
        {"d/a", "d/a/x"},
        {"d/b", "d/a/x"},
        {"d/a/z", "d/b/a"},
        {"d/a/x/y", "d/b/a"},
        {"d/ab", "d/a/b/c"},
        {"d/x", "d/a/b/c"},
        // case-insensitive at the first difference, code point as tie-break
        {"d/A", "d/a"},
        {"d/a", "d/B"},
        {"d/Ab", "d/aa"},
        {"d/ab", "d/aZ"},
        {"d/aB", "d/ab"},
        // shorter component first
        {"d/a", "d/ab"},
        {"d/", "d/a"},
        {"", "a"},
        {"a", "aa"},
        // beyond ASCII: simple uppercase folding
        {"d/\xC3\x89", "d/\xC3\xA9"},           // É before é
        {"d/\xC3\x89z", "d/\xC3\xA9" "a"},       // decided at É/é, not at z/a
        {"d/\xC3\xA0", "d/\xC3\x9F"},           // à (fold À) before ß
        {"d/s", "d/\xC5\xBF"},                  // s before ſ (both fold to S)
        {"d/\xC5\xBF", "d/t"},                  // ſ before t
        {"d/\xD0\x91", "d/\xD1\x8F"},           // Б before я (fold Я)
        {"d/\xF0\x90\x90\x80", "d/\xF0\x90\x90\xA8"},  // 𐐀 before 𐐨
        {"d/z", "d/\xC3\xA9"},                  // ASCII before Latin-1
        // escapes: an escaped '/' is a character of the component
        {"d/a\\/b", "d/a/x"},
        {"d/a", "d/a\\/b"},
        {"d/a\\/b", "d/a0"},
        {"d/a\\/x", "d/a\\b"},      // escape shared by both names
        {"d/a\\\\b", "d/a\\\\/x"},  // escaped '\' then a real separator
        {"d/\\\xC3\x89", "d/\\\xC3\xA9"},
        // degenerate names the item layer refuses still have a place
        {"d/a", "d//a"},
        {"d/", "d//"},
        {"a", "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " < " + testing::PrintToString(std::string(c.b)));
        EXPECT_EQ(paths_cmp(c.a, c.b), -1);
        EXPECT_EQ(paths_cmp(c.b, c.a), 1);
        EXPECT_EQ(model_cmp(c.a, c.b), -1) << "the table disagrees with the model";
    }
}

// Names with different bytes can tie. In a map with this order they are one name: an entry stored
// under one spelling is found, and replaced, under another.
TEST(PathsCmp, EqualNames) {
    const ordered_pair cases[] = {
        {"", ""},
        {"d/a", "d/a"},
        {"d/\\a", "d/a"},               // escapes of characters other than '/' do not count
        {"\\d/\\a\\b", "d/ab"},
        {"d/\\\xC3\xA9", "d/\xC3\xA9"},
        {"d/a\\", "d/a\\\\"},           // a final unpaired '\' reads as '\'
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " == " + testing::PrintToString(std::string(c.b)));
        EXPECT_EQ(paths_cmp(c.a, c.b), 0);
        EXPECT_EQ(paths_cmp(c.b, c.a), 0);
    }
}

// Null data with length 0 has to act as the empty name and sort before any other, without being
// read.
TEST(PathsCmp, EmptyNamesWithoutData) {
    ar_name a = {nullptr, 0}, b = {nullptr, 0};
    EXPECT_EQ(ar_paths_cmp(&a, &b), 0);
    std::string x = "x";
    ar_name nx = N(x);
    EXPECT_EQ(ar_paths_cmp(&a, &nx), -1);
    EXPECT_EQ(ar_paths_cmp(&nx, &a), 1);
}

TEST(PathsCmp, EscapedSlashIsAnEntryOfTheDirectory) {
    // d/a\/b is an entry of d: it sorts with d's entries, before every
    // name inside d/a.
    std::vector<std::string> names = {"d/a/x", "d/a\\/b", "d/c", "d/a/a/a", "d/b"};
    insertion_sort(names);
    // Within d/a the same rule applies again: its entry d/a/x comes before d/a/a/a, which lies one
    // directory deeper, though x is greater than a.
    EXPECT_EQ(names, (std::vector<std::string>{"d/a\\/b", "d/b", "d/c", "d/a/x", "d/a/a/a"}));
}

TEST(PathsCmp, DirectoryListingOrder) {
    std::vector<std::string> names = {"r/b/2", "r/B", "r/a", "r/b/1", "r/A/x", "r/ab", "r/b", "r/a/y", "r/c/d/e", "r/c/d"};
    insertion_sort(names);
    // A name and the contents of a directory of that name are not neighbours: r/a stands among the
    // entries of r, while r/a/y follows only after the last of them, r/b. The directories A and a
    // remain distinct, A first.
    EXPECT_EQ(names, (std::vector<std::string>{"r/a", "r/ab", "r/B", "r/b", "r/A/x", "r/a/y", "r/b/1", "r/b/2",
                                               "r/c/d", "r/c/d/e"}));
}

TEST(PathsCmp, MatchesTheComponentModel) {
    // One generator serves both sets of pieces, so the byte names depend on the draws made before
    // them. Changing a count in the first pass changes the second pass as well.
    std::mt19937_64 rng(7);
    for (const auto *pieces : {&utf8_pieces, &byte_pieces}) {
        auto names = random_names(rng, 3000, *pieces, 6);
        for (int i = 0; i < 50000; i++) {
            const auto &a = names[rng() % names.size()];
            const auto &b = names[rng() % names.size()];
            ASSERT_EQ(paths_cmp(a, b), model_cmp(a, b))
                << testing::PrintToString(a) << " vs " << testing::PrintToString(b);
        }
    }
}

// The word-at-a-time scans (shared prefix, search for a separator) at
// every length and alignment: one change at each position of long names.
TEST(PathsCmp, DifferenceAtEveryPosition) {
    std::mt19937_64 rng(19);
    const std::string edits[] = {"/", "\\/", "\\\\", "B", "b", "\xC3\xA9", "\xC3\x89", "\xFF", "0"};
    for (int round = 0; round < 40; round++) {
        std::string base;
        // Target lengths run from 1 to 70 bytes. A piece of two bytes may push the name one byte
        // past its target.
        size_t len = 1 + rng() % 70;
        while (base.size() < len)
            base += utf8_pieces[rng() % 17];  // ASCII, separators and escapes
        // k also takes the value base.size(), where replacing and inserting both append to the
        // name.
        for (size_t k = 0; k <= base.size(); k++) {
            // The name cut at k. The cut is by byte and may split an escape, leaving a final
            // unpaired '\'; with k at the end the variant is the base itself and must compare as
            // 0.
            std::vector<std::string> variants = {base.substr(0, k)};
            for (const auto &e : edits) {
                // Replaces the byte at k, so what follows a one-byte edit keeps its alignment. The
                // min keeps the start of the tail within the string, since substr throws for a
                // position beyond its end.
                variants.push_back(base.substr(0, k) + e + base.substr(std::min(k + 1, base.size())));
                // Inserts at k instead, which shifts the rest of the name against the base.
                variants.push_back(base.substr(0, k) + e + base.substr(k));
            }
            for (const auto &v : variants) {
                ASSERT_EQ(paths_cmp(base, v), model_cmp(base, v))
                    << testing::PrintToString(base) << " vs " << testing::PrintToString(v);
                ASSERT_EQ(paths_cmp(v, base), model_cmp(v, base))
                    << testing::PrintToString(v) << " vs " << testing::PrintToString(base);
            }
        }
    }
}

TEST(PathsCmp, TotalPreorderOnRandomEscapedNames) {
    std::mt19937_64 rng(11);
    // Compares all pairs of the 700 names, about 245,000 of them in both directions, which is why
    // this list is smaller than the one checked against the model.
    expect_total_preorder(random_names(rng, 700, utf8_pieces, 5));
}

TEST(PathsCmp, TotalPreorderOnArbitraryBytes) {
    std::mt19937_64 rng(13);
    expect_total_preorder(random_names(rng, 700, byte_pieces, 6));
}

TEST(PathsCmp, TransitiveOnRandomTriples) {
    std::mt19937_64 rng(17);
    auto names = random_names(rng, 400, utf8_pieces, 5);
    for (int i = 0; i < 200000; i++) {
        const auto &a = names[rng() % names.size()], &b = names[rng() % names.size()], &c = names[rng() % names.size()];
        int ab = paths_cmp(a, b), bc = paths_cmp(b, c), ac = paths_cmp(a, c);
        // Only triples that happen to be drawn in ascending order say anything about transitivity;
        // the others are passed over.
        if (ab <= 0 && bc <= 0) {
            ASSERT_LE(ac, 0) << testing::PrintToString(a) << " " << testing::PrintToString(b) << " "
                             << testing::PrintToString(c);
        }
        // A separate check, because the one above would accept -1 for two names that are both tied
        // with b.
        if (ab == 0 && bc == 0) {
            ASSERT_EQ(ac, 0);
        }
    }
}

// In this order '/' and '\' are ordinary bytes. a/b falls between a and a0 because 0x2F is less
// than 0x30, and a\b comes before ab because 0x5C is less than 0x62.
TEST(PathsCmp, PlainByteOrder) {
    const ordered_pair before[] = {{"B", "a"}, {"a", "a/b"}, {"a/b", "a0"}, {"", "a"}, {"a", "ab"}, {"a\\b", "ab"}};
    for (const auto &c : before) {
        std::string a = c.a, b = c.b;
        ar_name na = N(a), nb = N(b);
        EXPECT_EQ(ar_name_cmp_plain(&na, &nb), -1) << a << " < " << b;
        EXPECT_EQ(ar_name_cmp_plain(&nb, &na), 1) << a << " < " << b;
    }
    ar_name e1 = {nullptr, 0}, e2 = {nullptr, 0};
    EXPECT_EQ(ar_name_cmp_plain(&e1, &e2), 0);
    // As signed values 0xFF would be -1 and sort before 1, so this pair shows a comparison through
    // plain char.
    std::string hi = "\xFF", lo = "\x01";
    ar_name nh = N(hi), nl = N(lo);
    EXPECT_EQ(ar_name_cmp_plain(&nl, &nh), -1) << "bytes compare unsigned";
}

// direct_only looks for a separator in what follows the prefix: after d/ the rest a/b has one and
// is refused, while a\/b has none. A path equal to the prefix counts as matching, and the empty
// prefix matches a/b.
TEST(PathsCmp, PathIsPrefix) {
    struct row {
        const char *prefix, *path;
        bool direct_only, expected;
    } rows[] = {
        {"d/", "d/a", false, true},
        {"d/", "d/a", true, true},
        {"d/", "d/a/b", false, true},
        {"d/", "d/a/b", true, false},
        {"d/", "d/a\\/b", true, true},    // escaped '/' is no separator
        {"d/", "d/a\\\\/b", true, false}, // escaped '\' then a separator
        {"d\\", "d\\/a", true, true},     // the prefix's escape covers the '/'
        {"d/", "d/", true, true},
        {"d/", "d", false, false},
        {"d/", "e/a", false, false},
        {"", "a/b", false, true},
        {"", "a/b", true, false},
    };
    for (const auto &r : rows) {
        std::string p = r.prefix, s = r.path;
        ar_name np = N(p), ns = N(s);
        EXPECT_EQ(ar_path_is_prefix(&np, &ns, r.direct_only), r.expected)
            << p << " / " << s << " direct_only=" << r.direct_only;
    }
}

// ===================== name-map key =====================

TEST(NameMapKey, EncodesToTheByte) {
    // The expected bytes show the layout: slice id in four bytes with the highest first, one byte
    // for deleted, one byte holding complete as bit 0 and has_links as bit 1, the type, then the
    // bare name. No name length is stored, as it is the key length minus the 7 bytes of header.
    // With all three flags set the middle two bytes are 01 03.
    struct row {
        uint32_t slice;
        bool deleted, complete, has_links;
        uint8_t type;
        const char *name;
        const char *hex;
    } rows[] = {
        {1, false, false, false, 0, "a", "00000001 0000 00 61"},
        {0x01020304, true, false, false, 7, "d/x", "01020304 0100 07 642f78"},
        {5, false, true, false, 0xFF, "", "00000005 0001 ff"},
        {5, false, false, true, 2, "b", "00000005 0002 02 62"},
        {0xFFFFFFFF, true, true, true, 0x80, "\xC3\xA9", "ffffffff 0103 80 c3a9"},
    };
    for (const auto &r : rows) {
        std::string name = r.name;
        ar_name n = N(name);
        key_ptr k(lsm_alloc_item_name_key_ex(r.slice, r.deleted, r.complete, r.has_links, &n, r.type));
        // The expected text goes through unhex and hex to lose its spaces, so a failure shows two
        // strings in the same form.
        EXPECT_EQ(hex(str(*k)), hex(unhex(r.hex)));
        // This field of the descriptor is separate from the deleted flag in the key bytes, and
        // stays 0 even for the rows that store a deleted version.
        EXPECT_EQ(k->deleted, 0);
        EXPECT_EQ(k->data, reinterpret_cast<uint8_t *>(k.get() + 1)) << "descriptor and bytes in one block";
    }
    std::string name = "x";
    ar_name n = N(name);
    // A key built for lookups has zero flags and type. That is enough for a bound, because the key
    // order looks at name and slice only.
    key_ptr bound(lsm_alloc_item_name_key(9, &n));
    EXPECT_EQ(hex(str(*bound)), "00000009000000" "78");
}

TEST(NameMapKey, DecodesWithAndWithoutCopy) {
    std::string name = "dir/file";
    ar_name n = N(name);
    key_ptr k(lsm_alloc_item_name_key_ex(42, true, false, true, &n, 3));

    item_guard view;
    ASSERT_EQ(lsm_key2item_info_nocopy(k.get(), &view.info), 0);
    EXPECT_EQ(view->slice_id, 42u);
    EXPECT_EQ(view->deleted, 1);
    EXPECT_EQ(view->complete, 0);
    EXPECT_EQ(view->has_links, 1);
    EXPECT_EQ(view->type, 3);
    EXPECT_EQ(str(view->name), name);
    // 7 is the size of the fixed header, so the name begins right after it.
    EXPECT_EQ(view->name.data, reinterpret_cast<char *>(k->data) + 7) << "points into the key";
    view->name = {nullptr, 0};  // not owned

    item_guard owned;
    ASSERT_EQ(lsm_key2item_info(k.get(), &owned.info), 0);
    EXPECT_EQ(str(owned->name), name);
    EXPECT_NE(owned->name.data, reinterpret_cast<char *>(k->data) + 7) << "an owned copy";
}

TEST(NameMapKey, ShortKeysAreDamaged) {
    log_capture log;
    // Lengths 0 to 6 all fall short of the 7-byte header. A key of exactly 7 bytes would be valid
    // and carry an empty name.
    for (uint32_t len = 0; len < 7; len++) {
        std::string bytes(len, '\x01');
        lsm_key k = K(bytes);
        item_guard info;
        // A marker value: a refused key must not have changed the record by the time the error is
        // returned.
        info->slice_id = 77;
        EXPECT_EQ(lsm_key2item_info_nocopy(&k, &info.info), AR_E_CORRUPTED) << len;
        EXPECT_EQ(lsm_key2item_info(&k, &info.info), AR_E_CORRUPTED) << len;
        EXPECT_EQ(info->slice_id, 77u) << "record unchanged";
        EXPECT_EQ(info->name.len, 0u);
    }
    // Seven lengths, each refused by both decoders, make 14 lines.
    EXPECT_EQ(log.lines.size(), 14u) << "each refusal is logged";
}

// ===================== name-map value =====================

struct value_case {
    const char *what;
    std::vector<stream_rec> streams;  // in insertion order
    // An empty user value together with a witness of 0 gives a stored value without any tail.
    std::string meta;
    uint64_t witness;
    const char *hex;
};

std::string build_value(const value_case &c) {
    ar_streams s;
    ar_streams_init(&s);
    for (const auto &r : c.streams)
        ar_streams_add(&s, r.id, r.data_id, r.size, r.written);
    // A local copy, since ar_meta wants a non-const pointer and the case is const.
    std::string meta = c.meta;
    ar_meta m = {reinterpret_cast<uint8_t *>(meta.data()), uint32_t(meta.size())};
    key_ptr v(lsm_alloc_item_meta_val(&s, &m, c.witness));
    // The streams are freed before the value is read, so the built value has to hold its own
    // bytes.
    ar_streams_free(&s);
    return str(*v);
}

const char *const rec0 = "00 02 0000000000000011 0000000000000022";  // stream 0, not written

// A value starts with the number of streams less one, so three streams are written as 02. An
// 18-byte record follows for each: id, flags with bit 0 for written, data id and size, the numbers
// with the highest byte first. The optional tail is a 4-byte length, the user value and, if set, 8
// bytes of witness id. A witness alone still needs the length, written as zero, so that the reader
// knows where it starts.
TEST(NameMapValue, EncodesToTheByte) {
    const std::string r0 = rec0;
    const value_case cases[] = {
        {"no tail", {{0, 0x11, 0x22, false}}, "", 0, "00 00 02 0000000000000011 0000000000000022"},
        {"written flag", {{0, 0x11, 0x22, true}}, "", 0, "00 00 03 0000000000000011 0000000000000022"},
        {"witness only: four zero bytes and the id", {{0, 0x11, 0x22, false}}, "", 0x0102030405060708,
         "00 00 02 0000000000000011 0000000000000022 00000000 0102030405060708"},
        {"user value only", {{0, 0x11, 0x22, false}}, "uv", 0,
         "00 00 02 0000000000000011 0000000000000022 00000002 7576"},
        {"user value and witness", {{0, 0x11, 0x22, false}}, "uv", 9,
         "00 00 02 0000000000000011 0000000000000022 00000002 7576 0000000000000009"},
        {"records in ascending stream id",
         {{3, 0x33, 3, true}, {0, 0x11, 0x22, false}, {1, 0xA1, 0xFFFFFFFFFFFFFFFF, false}},
         "",
         0,
         "02 00 02 0000000000000011 0000000000000022"
         " 01 02 00000000000000a1 ffffffffffffffff"
         " 03 03 0000000000000033 0000000000000003"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex(build_value(c)), hex(unhex(c.hex))) << c.what;
}

TEST(NameMapValue, NullUserValueMeansNone) {
    ar_streams s;
    ar_streams_init(&s);
    ar_streams_add(&s, 0, 1, 2, false);
    key_ptr v(lsm_alloc_item_meta_val(&s, nullptr, 0));
    // One count byte and one record of 18 bytes, with no tail.
    EXPECT_EQ(v->len, 19u);
    ar_streams_free(&s);
}

TEST(NameMapValue, RoundTrips) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 200; round++) {
        ar_streams s;
        ar_streams_init(&s);
        std::vector<stream_rec> expect;
        // The first round uses all 256 possible ids, the largest count that fits in one byte when
        // stored less one. Later rounds use 1 to 6 streams.
        size_t n = round == 0 ? 256 : 1 + rng() % 6;
        std::vector<uint8_t> ids(256);
        for (int i = 0; i < 256; i++)
            ids[i] = uint8_t(i);
        // Index 0 stays out of the shuffle, so stream 0 is part of every round whatever n is.
        // After sorting it is expect[0], on which the checks of id and size rely.
        std::shuffle(ids.begin() + 1, ids.end(), rng);  // stream 0 always present
        for (size_t i = 0; i < n; i++) {
            // Initialisers in braces are evaluated from left to right, so the two random numbers
            // land in data id and size in a fixed order.
            stream_rec r = {ids[i], rng(), rng(), bool(rng() & 1)};
            ar_streams_add(&s, r.id, r.data_id, r.size, r.written);
            expect.push_back(r);
        }
        std::sort(expect.begin(), expect.end(), [](auto &a, auto &b) { return a.id < b.id; });
        std::string meta(rng() % 3 == 0 ? 0 : rng() % 1025, 'm');
        uint64_t witness = rng() % 2 ? rng() : 0;
        ar_meta m = {reinterpret_cast<uint8_t *>(meta.data()), uint32_t(meta.size())};
        key_ptr v(lsm_alloc_item_meta_val(&s, &m, witness));
        ar_streams_free(&s);

        item_guard info;
        ASSERT_EQ(lsm_val2item_info(v.get(), &info.info), 0);
        EXPECT_EQ(records(info->streams), expect);
        EXPECT_EQ(info->streams.nr, n);
        // The id and size of the record itself are those of stream 0.
        EXPECT_EQ(info->id, expect[0].data_id);
        EXPECT_EQ(info->size, expect[0].size);
        EXPECT_EQ(info->witness_id, witness);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(info->meta.data), info->meta.len), meta);
        // The decoder gives a null pointer for an absent user value, not an empty block.
        EXPECT_EQ(info->meta.data == nullptr, meta.empty());
    }
}

TEST(NameMapValue, ReadsOnlyTheWrittenBit) {
    for (unsigned flags : {0x00u, 0x01u, 0x02u, 0x03u, 0xFEu, 0xFFu}) {
        // Count byte, stream id 0, the flag byte under test, then 16 zero bytes for data id and
        // size: 19 bytes, the shortest whole value.
        std::string v = unhex("00 00") + char(flags) + std::string(16, '\0');
        lsm_key k = K(v);
        item_guard info;
        ASSERT_EQ(lsm_val2item_info(&k, &info.info), 0);
        // Bits other than bit 0 are ignored when reading: 0xFE gives not written and 0xFF gives
        // written.
        EXPECT_EQ(ar_streams_find(&info.info, 0)->written, flags & 1) << flags;
    }
}

TEST(NameMapValue, ReplacesWhatTheRecordHeld) {
    item_guard info;
    ar_streams_add(&info->streams, 5, 1, 1, true);
    // The user value belongs to the record, so it has to be memory from the runtime's allocator
    // and not a pointer to a literal. Its content is not read.
    info->meta.data = static_cast<uint8_t *>(evl_malloc(3));
    info->meta.len = 3;
    info->witness_id = 8;
    std::string v = unhex("00 01 02 0000000000000007 0000000000000009");
    lsm_key k = K(v);
    ASSERT_EQ(lsm_val2item_info(&k, &info.info), 0);  // old records and value freed (leak check)
    EXPECT_EQ(records(info->streams), (std::vector<stream_rec>{{1, 7, 9, false}}));
    EXPECT_EQ(info->id, 0u) << "no stream 0";
    EXPECT_EQ(info->size, 0u);
    EXPECT_EQ(info->meta.data, nullptr);
    EXPECT_EQ(info->meta.len, 0u);
    EXPECT_EQ(info->witness_id, 0u);
}

TEST(NameMapValue, DamagedSizes) {
    // One record is 18 bytes. After the counted records a value may end, or go on with a 4-byte
    // length and that many bytes, followed by nothing or by exactly 8 bytes. The cases break these
    // sizes one at a time; "record cut" stops at 17 bytes.
    const std::string r = unhex(rec0);
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"record cut", unhex("00") + r.substr(0, 17)},
        {"two counted, one present", unhex("01") + r},
        {"1 byte of length", unhex("00") + r + unhex("00")},
        {"3 bytes of length", unhex("00") + r + unhex("000000")},
        {"user value past the end", unhex("00") + r + unhex("00000003 6162")},
        {"1 byte after the user value", unhex("00") + r + unhex("00000000 01")},
        {"7 bytes of witness id", unhex("00") + r + unhex("00000000 01020304050607")},
        {"9 bytes of witness id", unhex("00") + r + unhex("00000000 010203040506070809")},
    };
    log_capture log;
    for (const auto &c : cases) {
        lsm_key k = K(c.bytes);
        item_guard info;
        // The record is filled beforehand to show that a refused value leaves it as it was. The
        // sizes must therefore be checked before the old streams are released.
        ar_streams_add(&info->streams, 4, 4, 4, false);
        info->witness_id = 99;
        EXPECT_EQ(lsm_val2item_info(&k, &info.info), AR_E_CORRUPTED) << c.what;
        EXPECT_EQ(records(info->streams), (std::vector<stream_rec>{{4, 4, 4, false}})) << c.what;
        EXPECT_EQ(info->witness_id, 99u) << c.what;
    }
}

TEST(NameMapValue, AcceptsEveryWellFormedTailLength) {
    // The four tails give values of 19, 23, 24 and 31 bytes. The second, a zero length and nothing
    // more, must be readable although the encoder writes no tail at all when there is neither user
    // value nor witness.
    const std::string r = unhex(rec0);
    for (const std::string &tail : {std::string(), unhex("00000000"), unhex("00000001 41"),
                                    unhex("00000000 0000000000000005")}) {
        std::string v = unhex("00") + r + tail;
        lsm_key k = K(v);
        item_guard info;
        EXPECT_EQ(lsm_val2item_info(&k, &info.info), 0) << hex(tail);
    }
}

// ===================== key order =====================

key_ptr name_key(uint32_t slice, const std::string &name, bool deleted = false, uint8_t type = 0) {
    ar_name n = N(name);
    // Complete is simply the opposite of deleted here. A key made this way also serves as a probe
    // for entries stored with other flags, as the order ignores them.
    return key_ptr(lsm_alloc_item_name_key_ex(slice, deleted, !deleted, false, &n, type));
}

TEST(NameMapKeyOrder, NewerSliceFirstAndFlagsIgnored) {
    // The higher slice id sorts first, so walking upward through the map meets the newest version
    // of a name first.
    auto k7 = name_key(7, "d/a"), k5 = name_key(5, "d/a");
    EXPECT_EQ(ar_name_cmp_fn(k7.get(), k5.get()), -1);
    EXPECT_EQ(ar_name_cmp_fn(k5.get(), k7.get()), 1);
    // Same name and slice: one entry, whatever the flags and type.
    auto a = name_key(5, "d/a", false, 1), b = name_key(5, "d/a", true, 9);
    EXPECT_EQ(ar_name_cmp_fn(a.get(), b.get()), 0);
    EXPECT_EQ(ar_name_cmp_bytes_fn(a.get(), b.get()), 0);
    // The name decides before the slice.
    auto older_first_name = name_key(1, "d/A"), newer_second = name_key(9, "d/a");
    EXPECT_EQ(ar_name_cmp_fn(older_first_name.get(), newer_second.get()), -1);
}

TEST(NameMapKeyOrder, PathOrderOrBytes) {
    auto big_b = name_key(1, "B"), small_a = name_key(1, "a");
    EXPECT_EQ(ar_name_cmp_fn(small_a.get(), big_b.get()), -1);
    EXPECT_EQ(ar_name_cmp_bytes_fn(big_b.get(), small_a.get()), -1);
    // Bytes give a, a/b, a0, because '/' is just below '0'. The path order puts a0 before a/b,
    // since a0 is an entry beside the directory a.
    auto a = name_key(1, "a"), ab = name_key(1, "a/b"), a0 = name_key(1, "a0");
    EXPECT_EQ(ar_name_cmp_bytes_fn(a.get(), ab.get()), -1);
    EXPECT_EQ(ar_name_cmp_bytes_fn(ab.get(), a0.get()), -1);
    EXPECT_EQ(ar_name_cmp_fn(a0.get(), ab.get()), -1) << "path order: entries first";
}

// Keys shorter than the 7-byte header still need a place, as an empty key is used to start a scan
// of the whole tree. The order is: empty, short ones, then whole keys. The six bytes "abcdef" come
// before a whole key that starts with zeros, so being short outweighs the byte values.
TEST(NameMapKeyOrder, EmptyAndShortKeys) {
    lsm_key empty1 = {nullptr, 0, 0}, empty2 = {nullptr, 0, 0};
    std::string s3 = "abc", s6 = "abcdef";
    lsm_key short3 = K(s3), short6 = K(s6);
    auto whole = name_key(0, ""), whole_again = name_key(0, "", true, 3);
    for (auto cmp : {ar_name_cmp_fn, ar_name_cmp_bytes_fn}) {
        EXPECT_EQ(cmp(&empty1, &empty2), 0);
        EXPECT_EQ(cmp(whole.get(), whole_again.get()), 0) << "two empty names in one slice: one entry";
        EXPECT_EQ(cmp(&empty1, &short3), -1);
        EXPECT_EQ(cmp(&short3, &empty1), 1);
        EXPECT_EQ(cmp(&short3, &short6), -1);
        EXPECT_EQ(cmp(&short6, whole.get()), -1);
        EXPECT_EQ(cmp(whole.get(), &short6), 1);
        EXPECT_EQ(cmp(&empty1, whole.get()), -1);
    }
}

// A sorted map of keys, as the tree keeps them; the range lookup on one
// name: from (hi, name) on, while at or before (lo, name).
std::vector<uint32_t> lookup_range(const std::vector<key_ptr> &sorted, const std::string &name, uint32_t lo,
                                   uint32_t hi) {
    // Slices descend within a name, so the upper limit hi gives the first key of the range and the
    // lower limit lo gives the last.
    auto from = name_key(hi, name), bound = name_key(lo, name);
    std::vector<uint32_t> slices;
    for (const auto &k : sorted) {
        if (ar_name_cmp_fn(k.get(), from.get()) < 0)
            continue;
        // The keys are sorted, so nothing after the first key beyond the bound can belong to the
        // range.
        if (ar_name_cmp_fn(k.get(), bound.get()) > 0)
            break;
        // A bare record without a guard: the name decoded below points into the key, and freeing
        // it here would release memory that the key owns.
        ar_item_info info;
        ar_item_info_init(&info);
        EXPECT_EQ(lsm_key2item_info_nocopy(k.get(), &info), 0);
        slices.push_back(info.slice_id);
    }
    return slices;
}

TEST(NameMapKeyOrder, VersionsOfOneNameLieTogetherNewestFirst) {
    // Five names with three slices each, added out of order. d/A differs from d/a only in the
    // tie-break, so its versions have to stay out of the ranges looked up for d/a.
    std::vector<key_ptr> keys;
    for (const char *name : {"d/a", "d/A", "d/a/x", "d/ab", "d/b"})
        for (uint32_t slice : {5u, 7u, 2u})
            keys.push_back(name_key(slice, name));
    std::sort(keys.begin(), keys.end(), [](auto &a, auto &b) { return ar_name_cmp_fn(a.get(), b.get()) < 0; });
    EXPECT_EQ(lookup_range(keys, "d/a", 5, 7), (std::vector<uint32_t>{7, 5}));
    EXPECT_EQ(lookup_range(keys, "d/a", 1, 4), (std::vector<uint32_t>{2}));
    // The first key at or after (4, d/a) is slice 2, and that already lies beyond the bound (3,
    // d/a), so the range is empty.
    EXPECT_EQ(lookup_range(keys, "d/a", 3, 4), (std::vector<uint32_t>{}));
    EXPECT_EQ(lookup_range(keys, "d/a", 0, 0xFFFFFFFF), (std::vector<uint32_t>{7, 5, 2}));
    EXPECT_EQ(lookup_range(keys, "d/a/x", 6, 9), (std::vector<uint32_t>{7}));
}

// ===================== item records =====================

TEST(NameMapRecords, StreamTree) {
    item_guard info;
    ar_streams *s = &info->streams;
    ar_streams_add(s, 2, 20, 200, true);
    ar_stream_info *r0 = ar_streams_add(s, 0, 10, 100, false);
    ar_streams_add(s, 1, 15, 150, true);
    EXPECT_EQ(s->nr, 3u);
    // The pointer returned when stream 0 was added is still the node in the tree after another
    // stream has gone in.
    EXPECT_EQ(ar_streams_find(&info.info, 0), r0);
    EXPECT_EQ(ar_streams_find(&info.info, 3), nullptr);
    EXPECT_EQ(records(*s), (std::vector<stream_rec>{{0, 10, 100, false}, {1, 15, 150, true}, {2, 20, 200, true}}));

    ar_streams_add(s, 1, 16, 160, false);  // a duplicate id is kept, after the first
    EXPECT_EQ(s->nr, 4u);
    EXPECT_EQ(ar_streams_find(&info.info, 1)->data_id, 15u);
    // Removes the first of the two records with id 1, after which the lookup reaches the duplicate
    // that lay behind it.
    ar_streams_del(s, ar_streams_find(&info.info, 1));
    EXPECT_EQ(ar_streams_find(&info.info, 1)->data_id, 16u);
    EXPECT_EQ(s->nr, 3u);

    streams_clear_flags(s);
    for (const auto &r : records(*s))
        EXPECT_FALSE(r.written);

    ar_streams copy;
    ar_streams_init(&copy);
    ar_streams_add(&copy, 9, 9, 9, true);  // replaced by the copy
    ar_streams_copy(&copy, s);
    EXPECT_EQ(records(copy), records(*s));
    EXPECT_EQ(copy.nr, s->nr);
    // Changes the source after the copy was made, so that a copy sharing nodes with it would show
    // the new size.
    ar_streams_find(&info.info, 0)->size = 1;
    EXPECT_EQ(records(copy)[0].size, 100u) << "a deep copy";

    ar_streams moved;
    ar_streams_init(&moved);
    // The nodes change owner and the source is left empty. That is why only moved is freed below.
    ar_streams_move(&moved, &copy);
    EXPECT_EQ(copy.root, nullptr);
    EXPECT_EQ(copy.nr, 0u);
    EXPECT_EQ(moved.nr, 3u);
    ar_streams_free(&moved);
    EXPECT_EQ(moved.nr, 0u);
    EXPECT_EQ(ar_streams_first(&moved), nullptr);
    ar_streams_free(&moved);  // freeing an empty tree is fine
}

TEST(NameMapRecords, CopyKeepsTheDestinationsWitnessId) {
    item_guard src;
    std::string name = "d/x", meta = "user";
    ar_name n = N(name);
    ar_name_copy(&src->name, &n);
    ar_meta m = {reinterpret_cast<uint8_t *>(meta.data()), uint32_t(meta.size())};
    ar_meta_copy(&src->meta, &m);
    ar_streams_add(&src->streams, 0, 5, 50, true);
    src->type = 4, src->slice_id = 3, src->deleted = 1, src->complete = 1, src->has_links = 1;
    src->stream_id = 2, src->id = 5, src->size = 50, src->witness_id = 1234;

    item_guard dst;
    dst->witness_id = 77;
    ar_item_info_copy(&dst.info, &src.info);
    EXPECT_EQ(str(dst->name), name);
    // The copies must have memory of their own, because both guards free their records at the end
    // of the test.
    EXPECT_NE(dst->name.data, src->name.data);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dst->meta.data), dst->meta.len), meta);
    EXPECT_NE(dst->meta.data, src->meta.data);
    EXPECT_EQ(records(dst->streams), records(src->streams));
    EXPECT_EQ(dst->type, 4);
    EXPECT_EQ(dst->slice_id, 3u);
    EXPECT_EQ(dst->deleted, 1);
    EXPECT_EQ(dst->complete, 1);
    EXPECT_EQ(dst->has_links, 1);
    EXPECT_EQ(dst->stream_id, 2);
    EXPECT_EQ(dst->id, 5u);
    EXPECT_EQ(dst->size, 50u);
    // The one field not taken over: the destination keeps 77 although the source has 1234.
    EXPECT_EQ(dst->witness_id, 77u);

    item_guard renamed;
    std::string other = "e/y";
    ar_name o = N(other);
    ar_item_info_copy_with_name(&renamed.info, &src.info, &o);
    EXPECT_EQ(str(renamed->name), other);
    EXPECT_EQ(renamed->slice_id, 3u);
    // This record kept the 0 it was initialised with, so the variant with a new name leaves the
    // witness id alone too.
    EXPECT_EQ(renamed->witness_id, 0u);
}

TEST(NameMapRecords, NamesAndUserValues) {
    std::string text = "abc";
    ar_name src = N(text), copy = {}, moved = {};
    ar_name_copy(&copy, &src);
    EXPECT_EQ(str(copy), text);
    ar_name_move(&moved, &copy);
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.len, 0u);
    EXPECT_EQ(str(moved), text);
    ar_name_free(&moved);
    EXPECT_EQ(moved.data, nullptr);
    EXPECT_EQ(moved.len, 0u);

    // The destination starts with an address that can be neither read nor freed and a false
    // length. The copy must overwrite both and not treat the old content as something to release.
    ar_name empty = {nullptr, 0}, empty_copy = {reinterpret_cast<char *>(1), 5};
    ar_name_copy(&empty_copy, &empty);
    EXPECT_EQ(empty_copy.data, nullptr);
    EXPECT_EQ(empty_copy.len, 0u);

    // Non-null data with length 0: the length decides, and the copy holds no memory.
    ar_meta none = {reinterpret_cast<uint8_t *>(text.data()), 0}, mc = {};
    ar_meta_copy(&mc, &none);
    EXPECT_EQ(mc.data, nullptr) << "an empty user value gives a null pointer";
    EXPECT_EQ(mc.len, 0u);
    ar_meta some = {reinterpret_cast<uint8_t *>(text.data()), 3}, mm = {};
    ar_meta_copy(&mc, &some);
    ar_meta_move(&mm, &mc);
    EXPECT_EQ(mc.data, nullptr);
    EXPECT_EQ(mm.len, 3u);
    ar_meta_free(&mm);
    EXPECT_EQ(mm.data, nullptr);
}

TEST(NameMapRecords, FreeLeavesTheRecordEmpty) {
    item_guard info;
    std::string name = "n";
    ar_name n = N(name);
    ar_name_copy(&info->name, &n);
    ar_streams_add(&info->streams, 0, 1, 1, false);
    info->slice_id = 6;
    // The guard frees the same record again at the end of the test, so this call has to leave null
    // pointers and an empty stream tree behind.
    ar_item_info_free(&info.info);
    EXPECT_EQ(info->name.data, nullptr);
    EXPECT_EQ(info->name.len, 0u);
    EXPECT_EQ(info->streams.nr, 0u);
    EXPECT_EQ(info->meta.data, nullptr);
    // Plain numbers stay as they were; only what the record owns is cleared.
    EXPECT_EQ(info->slice_id, 6u);
}

TEST(NameMapRecords, DeletionEntryRoundTrips) {
    // What lsm_imap_add_deleted stores: flags deleted and complete, type 0,
    // one empty stream 0, no tail.
    std::string name = "gone";
    ar_name n = N(name);
    key_ptr k(lsm_alloc_item_name_key_ex(4, true, true, false, &n, 0));
    ar_streams s;
    ar_streams_init(&s);
    ar_streams_add(&s, 0, 0, 0, false);
    key_ptr v(lsm_alloc_item_meta_val(&s, nullptr, 0));
    ar_streams_free(&s);
    EXPECT_EQ(hex(str(*k)), "00000004010100" "676f6e65");
    EXPECT_EQ(hex(str(*v)), "0000020000000000000000" "0000000000000000");

    item_guard info;
    ASSERT_EQ(lsm_key2item_info(k.get(), &info.info), 0);
    // Both decoders fill the same record. The value must not disturb what the key has set, which
    // the flags checked below confirm.
    ASSERT_EQ(lsm_val2item_info(v.get(), &info.info), 0);
    EXPECT_TRUE(info->deleted && info->complete && !info->has_links);
    EXPECT_EQ(info->streams.nr, 1u);
    EXPECT_EQ(info->id, 0u);
}

// ===================== the name map in a tree =====================

// One stored version of a name, as the map gives it back.
struct version {
    uint32_t slice = 0;
    uint8_t type = 0;
    bool deleted = false, complete = false, has_links = false;
    // In ascending stream id, the order in which records() reads them back; otherwise two equal
    // versions would not compare equal.
    std::vector<stream_rec> streams;
    std::string meta;
    uint64_t witness = 0;
    bool operator==(const version &) const = default;
};

std::ostream &operator<<(std::ostream &os, const version &v) {
    os << "{slice " << v.slice << ", type " << unsigned(v.type) << (v.deleted ? ", deleted" : "")
       << (v.complete ? ", complete" : "") << (v.has_links ? ", links" : "") << ", streams";
    for (const auto &r : v.streams)
        os << " " << r;
    return os << ", meta '" << v.meta << "', witness " << v.witness << "}";
}

// The version the map stores for a deletion marker.
version deletion_marker(uint32_t slice) { return {slice, 0, true, true, false, {{0, 0, 0, false}}, "", 0}; }

int add_version(archive *ar, const std::string &name, const version &v) {
    ar_streams s;
    ar_streams_init(&s);
    for (const auto &r : v.streams)
        ar_streams_add(&s, r.id, r.data_id, r.size, r.written);
    ar_meta m = {reinterpret_cast<uint8_t *>(const_cast<char *>(v.meta.data())), uint32_t(v.meta.size())};
    ar_name n = N(name);
    int rc = lsm_imap_add_name(ar, &n, v.type, v.slice, v.deleted, v.complete, v.has_links, &s, &m, v.witness);
    // Freed as soon as the call returns, whether it worked or not, so the map must have stored its
    // own copy by then.
    ar_streams_free(&s);
    return rc;
}

// Decodes the iterator's entry; its name goes to *name.
version decode_entry(const lsm_iter &it, std::string *name) {
    // The copying decoder is used, so name and values remain usable after the iterator has moved
    // on. EXPECT is used because ASSERT needs a function that returns void.
    item_guard info;
    EXPECT_EQ(lsm_key2item_info(&it.key, &info.info), 0);
    EXPECT_EQ(lsm_val2item_info(&it.val, &info.info), 0);
    *name = str(info->name);
    return {info->slice_id, info->type, info->deleted != 0, info->complete != 0, info->has_links != 0,
            records(info->streams), std::string(reinterpret_cast<char *>(info->meta.data), info->meta.len),
            info->witness_id};
}

// The versions lsm_name_lookup_range and the steps after it give for
// (name, lo, hi), each of a name equal to `name` in the map's order.
std::vector<version> versions(archive *ar, const std::string &name, uint32_t lo, uint32_t hi) {
    lsm_iter it;
    lsm_iter_init(ar->name_map, &it);
    ar_name n = N(name);
    std::vector<version> out;
    // A positive result means that the iterator stands on an entry, 0 that the range is finished.
    // A negative one ends the loop as well and is caught by the check for 0 after it.
    int rc = lsm_name_lookup_range(&it, &n, lo, hi);
    for (; rc > 0; rc = lsm_lookup_next(&it)) {
        std::string stored;
        out.push_back(decode_entry(it, &stored));
        // The stored spelling may differ from the one asked for, so the found key is compared by
        // the tree's own order with a key of the same slice and the requested name. That works for
        // both the path order and the byte order.
        auto probe = name_key(out.back().slice, name);
        EXPECT_EQ(ar->name_map->cmp(&it.key, probe.get()), 0) << "found " << testing::PrintToString(stored);
    }
    EXPECT_EQ(rc, 0);
    lsm_iter_release(&it);
    return out;
}

std::vector<uint32_t> slices_of(const std::vector<version> &vs) {
    std::vector<uint32_t> out;
    for (const auto &v : vs)
        out.push_back(v.slice);
    return out;
}

// Where an entry is placed: c0, or disk level 2 or 3.
enum class at { c0 = 0, level2 = 2, level3 = 3 };

// Moves what c0 holds down to disk level 2, then on to level 3 when asked.
void sink(lsm_tree *t, at where) {
    if (where == at::c0)
        return;
    // Merging level 0 fills disk level 2 directly, and a second merge takes that on to level 3. A
    // failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_EQ(lsm_merge(t, 0), 0);
    if (where == at::level3) {
        ASSERT_EQ(lsm_merge(t, 2), 0);
    }
}

// Fixture: a runtime, an archive whose name map is a tree on an in-memory
// back end (tree pages are written and read back through the page cache),
// automatic merges suspended so that only the tests move entries down.
class NameMapTree : public lsm_store_fixture {
protected:
    void with_map(lsm_cmp_fn cmp, const std::function<void(archive *, lsm_tree *)> &fn) {
        int rc = run([&] {
            archive *ar = archive_alloc();
            EXPECT_NE(ar, nullptr);
            // The lambda returns a value, so it cannot use ASSERT and leaves by hand; the -1 then
            // fails the check of rc.
            if (!ar)
                return -1;
            lsm_desc d = make_desc("imap", 'N');
            // Set before the tree is made, because its entries must be ordered by the same
            // function from the first insert on.
            d.cmp = cmp;
            on_new_tree(
                &io_, d,
                [&](lsm_tree *t) {
                    ar->name_map = t;
                    fn(ar, t);
                },
                automerge::suspended);
            // The archive only borrowed the tree that on_new_tree made, so the pointer is cleared
            // before archive_free runs.
            ar->name_map = nullptr;
            return archive_free(ar);
        });
        EXPECT_EQ(rc, 0);
    }
    void with_map(const std::function<void(archive *, lsm_tree *)> &fn) { with_map(ar_name_cmp_fn, fn); }
};

// A complete version of type 1 with a single stream, whose size is ten times its data id. Data id
// 70 gives size 700, so versions with different data ids cannot be mistaken for each other.
version plain_version(uint32_t slice, uint64_t data_id) {
    return {slice, 1, false, true, false, {{0, data_id, 10 * data_id, false}}, "", 0};
}

// The versions of one name in slices 7 and 5, each in c0 or on a disk
// level, among neighbouring names on every level.
TEST_F(NameMapTree, LookupRangeWalksTheVersionsOfOneNameAcrossLevels) {
    const at places[] = {at::c0, at::level2, at::level3};
    for (at p7 : places)
        for (at p5 : places) {
            SCOPED_TRACE("slice 7 at " + std::to_string(int(p7)) + ", slice 5 at " + std::to_string(int(p5)));
            with_map([&](archive *ar, lsm_tree *t) {
                // Deepest level first: each stage is added, then sunk.
                for (at stage : {at::level3, at::level2, at::c0}) {
                    for (const char *other : {"d/A", "d/a/x", "d/ab", "d/b", "d/"}) {
                        // The neighbours get slice 9 on level 3, 8 on level 2 and 6 in c0, so
                        // their own versions are spread over all levels too.
                        ASSERT_EQ(add_version(ar, other, plain_version(6 + uint32_t(stage), 99)), 0);
                    }
                    if (p7 == stage) {
                        ASSERT_EQ(add_version(ar, "d/a", plain_version(7, 70)), 0);
                    }
                    if (p5 == stage) {
                        ASSERT_EQ(add_version(ar, "d/a", plain_version(5, 50)), 0);
                    }
                    // Later stages sink less far, so they leave the deeper levels alone. The last
                    // stage is c0, for which sink does nothing and the entries stay in memory.
                    sink(t, stage);
                }
                // Makes sure the entries really are spread over the three places; with everything
                // still in c0 the lookups below would prove little.
                EXPECT_GT(t->levels[3].nr, 0u);
                EXPECT_GT(t->levels[2].nr, 0u);
                EXPECT_GT(t->c0.nr, 0u);

                EXPECT_EQ(versions(ar, "d/a", 5, 7), (std::vector<version>{plain_version(7, 70), plain_version(5, 50)}));
                // The ranges touch single versions, the gap at 6, and slices above and below both.
                // Neighbouring names do have versions in slices 6, 8 and 9, so a lookup that
                // strays to another name shows up in the empty ranges.
                const struct {
                    uint32_t lo, hi;
                    std::vector<uint32_t> slices;
                } ranges[] = {
                    {1, 4, {}}, {5, 5, {5}}, {6, 7, {7}}, {7, 100, {7}}, {0, UINT32_MAX, {7, 5}}, {8, 9, {}}, {6, 6, {}},
                };
                for (const auto &r : ranges)
                    EXPECT_EQ(slices_of(versions(ar, "d/a", r.lo, r.hi)), r.slices) << r.lo << ".." << r.hi;
                EXPECT_EQ(slices_of(versions(ar, "d/a/x", 0, UINT32_MAX)), (std::vector<uint32_t>{9, 8, 6}));
                EXPECT_EQ(slices_of(versions(ar, "d/c", 0, UINT32_MAX)), (std::vector<uint32_t>{}));
            });
        }
}

// A second entry for (name, slice) replaces the first, whatever its type,
// flags and value, wherever the first one lies; the neighbouring slices stay.
TEST_F(NameMapTree, AddingTheSameNameAndSliceTwiceKeepsTheLaterEntry) {
    // The two entries share only name and slice. Type, flags, streams, user value and witness all
    // differ, so a mixture of the two would be noticed.
    const version first = {5, 1, false, true, true, {{0, 11, 100, true}, {2, 12, 7, false}}, "old", 5};
    const version second = {5, 9, true, false, false, {{0, 13, 0, false}}, "", 0};
    const version older = plain_version(4, 40), newer = plain_version(6, 60);
    const struct {
        at first, second;
    } cases[] = {
        {at::c0, at::c0}, {at::level2, at::c0}, {at::level3, at::c0}, {at::level3, at::level2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("first at " + std::to_string(int(c.first)) + ", second at " + std::to_string(int(c.second)));
        with_map([&](archive *ar, lsm_tree *t) {
            ASSERT_EQ(add_version(ar, "d/x", older), 0);
            ASSERT_EQ(add_version(ar, "d/x", first), 0);
            sink(t, c.first);
            ASSERT_EQ(add_version(ar, "d/x", newer), 0);
            ASSERT_EQ(add_version(ar, "d/x", second), 0);
            sink(t, c.second);
            // By slice, newest first: 6, 5 and 4. Slice 5 appears once, with the later content,
            // even while the earlier entry still lies on a deeper level.
            EXPECT_EQ(versions(ar, "d/x", 0, UINT32_MAX), (std::vector<version>{newer, second, older}));
            EXPECT_EQ(versions(ar, "d/x", 5, 5), (std::vector<version>{second}));
            // Merging brings both entries of slice 5 together. The later one has to win there too,
            // or the old content would come back.
            ASSERT_EQ(lsm_merge_all(t), 0);
            EXPECT_EQ(versions(ar, "d/x", 0, UINT32_MAX), (std::vector<version>{newer, second, older}))
                << "after merging every level";
        });
    }
}

// The deletion marker, stored to the byte, from a disk level.
TEST_F(NameMapTree, DeletionMarkerAsStored) {
    with_map([&](archive *ar, lsm_tree *t) {
        ASSERT_EQ(add_version(ar, "gone", plain_version(3, 30)), 0);
        std::string name = "gone";
        ar_name n = N(name);
        ASSERT_EQ(lsm_imap_add_deleted(ar, &n, 4), 0);
        // Takes both versions through two merges, so the bytes checked below have been written to
        // pages on the way.
        sink(t, at::level3);

        lsm_iter it;
        lsm_iter_init(t, &it);
        ASSERT_EQ(lsm_name_lookup_range(&it, &n, 4, 4), 1);
        EXPECT_EQ(hex(str(it.key)), "00000004" "0101" "00" "676f6e65");
        EXPECT_EQ(hex(str(it.val)), "00" "0002" "0000000000000000" "0000000000000000");
        lsm_iter_release(&it);
        // The marker is an entry like any other and hides nothing: the version of slice 3 is still
        // returned after it.
        EXPECT_EQ(versions(ar, "gone", 0, 10), (std::vector<version>{deletion_marker(4), plain_version(3, 30)}));
    });
}

// Plain byte order in the tree: B before a, a/b after a and before a0.
TEST_F(NameMapTree, PlainOrderInTheTree) {
    using order = std::pair<lsm_cmp_fn, std::vector<std::string>>;
    for (const auto &[cmp, expect] : {order{ar_name_cmp_bytes_fn, {"B", "a", "a/b", "a0"}},
                                      order{ar_name_cmp_fn, {"a", "a0", "B", "a/b"}}}) {
        // Two names go to level 2 and two stay in c0, interleaved in either order, so the scan has
        // to merge both sources to return them sorted.
        with_map(cmp, [&](archive *ar, lsm_tree *t) {
            for (const char *name : {"a0", "B"}) {
                ASSERT_EQ(add_version(ar, name, plain_version(1, 1)), 0);
            }
            sink(t, at::level2);
            for (const char *name : {"a/b", "a"}) {
                ASSERT_EQ(add_version(ar, name, plain_version(1, 1)), 0);
            }
            lsm_iter it;
            lsm_iter_init(t, &it);
            // The empty key sorts before all others, so the lookup for the first key not below it
            // starts at the beginning of the tree.
            lsm_key first = {nullptr, 0, 0};
            std::vector<std::string> names;
            for (int rc = lsm_lookup_ge(&it, &first, nullptr); rc > 0; rc = lsm_lookup_next(&it)) {
                std::string name;
                decode_entry(it, &name);
                names.push_back(name);
            }
            lsm_iter_release(&it);
            EXPECT_EQ(names, expect);
        });
    }
}

// Seeded random runs: versions of random escaped UTF-8 names added,
// replaced, marked deleted and removed, with merges forced between the
// steps, against a reference map keyed by the order written from its
// meaning (or by plain bytes). Every range lookup and a whole scan at the
// end must agree with it.
TEST_F(NameMapTree, MatchesAReferenceMap) {
    struct model_less {
        bool plain;
        bool operator()(const std::string &a, const std::string &b) const {
            // Comparing std::string goes by unsigned bytes, like the plain order of the map.
            return plain ? a < b : model_cmp(a, b) < 0;
        }
    };
    for (bool plain : {false, true}) {
        for (uint32_t seed : {1u, 2u}) {
            SCOPED_TRACE((plain ? "plain, seed " : "path order, seed ") + std::to_string(seed));
            with_map(plain ? ar_name_cmp_bytes_fn : ar_name_cmp_fn, [&](archive *ar, lsm_tree *t) {
                std::mt19937_64 rng(seed);
                auto names = random_names(rng, 60, utf8_pieces, 4);
                // The inner map runs from the highest slice down, matching the tree. In path order
                // two spellings that tie share one outer entry, which keeps the spelling inserted
                // first.
                std::map<std::string, std::map<uint32_t, version, std::greater<>>, model_less> model(
                    model_less{plain});
                auto random_version = [&](uint32_t slice) {
                    version v = {slice, uint8_t(rng()), rng() % 4 == 0, rng() % 2 == 0, rng() % 3 == 0, {}, "", 0};
                    // Stream 0 is always there and the others are added by rising id, so the list
                    // has the order in which it will be read back.
                    v.streams.push_back({0, rng() % 1000, rng() % 100000, rng() % 2 == 0});
                    for (uint8_t id = 1; id < 4; id++)
                        if (rng() % 3 == 0)
                            v.streams.push_back({id, rng(), rng(), rng() % 2 == 0});
                    if (rng() % 3 == 0)
                        v.meta = std::string(1 + rng() % 40, char('a' + rng() % 26));
                    if (rng() % 3 == 0)
                        v.witness = 1 + rng() % 1000;
                    return v;
                };
                for (int step = 0; step < 1500; step++) {
                    const std::string &name = names[rng() % names.size()];
                    // Ten slices for at most 60 names make repeats likely within 1500 steps, so
                    // many additions replace an earlier entry.
                    uint32_t slice = 1 + uint32_t(rng() % 10);
                    uint32_t r = uint32_t(rng() % 100);
                    if (r < 50) {
                        version v = random_version(slice);
                        ASSERT_EQ(add_version(ar, name, v), 0);
                        model[name][slice] = v;
                    } else if (r < 60) {
                        ar_name n = N(name);
                        ASSERT_EQ(lsm_imap_add_deleted(ar, &n, slice), 0);
                        model[name][slice] = deletion_marker(slice);
                    } else if (r < 68) {
                        auto key = name_key(slice, name);
                        // This removes the entry itself, unlike the marker above, which is stored
                        // as a version. The entry may not exist; the call must return 0 then as
                        // well.
                        ASSERT_EQ(lsm_del(t, key.get()), 0);
                        auto m = model.find(name);
                        if (m != model.end()) {
                            m->second.erase(slice);
                            if (m->second.empty())
                                model.erase(m);
                        }
                    } else if (r < 76) {
                        uint32_t pick = uint32_t(rng() % 8);
                        if (pick == 0) {
                            ASSERT_EQ(lsm_merge_all(t), 0);
                        } else if (pick < 4) {
                            ASSERT_EQ(lsm_merge(t, 0), 0);
                        } else {
                            // Picks a disk level from 2 to the last one in use. With three levels
                            // the remainder is 0 and level 2 is chosen; fewer than three would
                            // make the divisor zero.
                            uint32_t level = 2 + uint32_t(rng() % (t->nr_levels - 2));
                            // The last level the tree can have is left out, as there is nothing
                            // below it to merge into.
                            if (level < t->max_levels - 1) {
                                ASSERT_EQ(lsm_merge(t, level), 0);
                            }
                        }
                    } else {
                        // lo runs from 0 to 11 and hi reaches up to 16, so some ranges extend
                        // beyond the slices 1 to 10 in use or miss them entirely.
                        uint32_t lo = uint32_t(rng() % 12), hi = lo + uint32_t(rng() % 6);
                        std::vector<version> expect;
                        // In a descending map lower_bound(hi) finds the first slice not above hi.
                        // With slices 9, 6 and 2 and the range 3 to 7 it starts at 6 and stops at
                        // 2, giving 6 alone.
                        if (auto m = model.find(name); m != model.end())
                            for (auto it = m->second.lower_bound(hi); it != m->second.end() && it->first >= lo; ++it)
                                expect.push_back(it->second);
                        ASSERT_EQ(versions(ar, name, lo, hi), expect)
                            << testing::PrintToString(name) << " [" << lo << ", " << hi << "] at step " << step;
                    }
                }
                EXPECT_GT(t->nr_levels, 3u) << "the run reached deeper levels";

                std::vector<std::pair<std::string, version>> expect, got;
                // Names in model order and slices newest first give the same sequence as a scan of
                // the tree.
                for (const auto &[name, vs] : model)
                    for (const auto &[slice, v] : vs)
                        expect.emplace_back(name, v);
                lsm_iter it;
                lsm_iter_init(t, &it);
                lsm_key first = {nullptr, 0, 0};
                for (int rc = lsm_lookup_ge(&it, &first, nullptr); rc > 0; rc = lsm_lookup_next(&it)) {
                    std::string name;
                    version v = decode_entry(it, &name);
                    got.emplace_back(name, v);
                }
                lsm_iter_release(&it);
                // Has to stop the callback on a mismatch, because the loop below indexes both
                // lists by the same i.
                ASSERT_EQ(got.size(), expect.size());
                for (size_t i = 0; i < got.size(); i++) {
                    // Tests that neither name sorts before the other instead of comparing bytes:
                    // after a replacement the tree may hold a different spelling than the one the
                    // reference map kept.
                    EXPECT_FALSE(model_less{plain}(got[i].first, expect[i].first) ||
                                 model_less{plain}(expect[i].first, got[i].first))
                        << i << ": " << testing::PrintToString(got[i].first) << " vs "
                        << testing::PrintToString(expect[i].first);
                    EXPECT_EQ(got[i].second, expect[i].second) << i;
                }
            });
        }
    }
}

}  // namespace
