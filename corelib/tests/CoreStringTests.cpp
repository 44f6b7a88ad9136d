/*
 * Unit tests pin down the behavior of the reference-counted CoreString and CoreWString, whose
 * characters are preceded by a 16-byte header of reference count, capacity, cached hash and
 * length. ReadHeader and PokeHash read and write that header directly. The CoreStringBoth fixture
 * runs each typed test once per character width, while plain tests cover the static buffers, the
 * capacity rule, hashing and two threads sharing buffers. Many checks compare Data() pointers
 * before and after an operation to tell in-place edits, shared buffers and fresh allocations
 * apart. Static buffers are checked against their starting counts rather than fixed values.
 */
#include "corelib/CoreString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Marker in the hash word for a hash not yet computed; fresh buffers and buffers written after
// hashing show it.
constexpr uint32_t kNoHash = 0xFFFFFFFF;

// The four header words as they lie in memory in front of the characters.
struct RawHeader {
    // Reference count; the shared static buffers report at least 2 even with no test holder.
    uint32_t count;
    // Capacity in characters with the terminator included: "hello" built by construction has 6.
    uint32_t capacity;
    uint32_t hash;
    // Counts the terminator too, so it is one more than Length(): 6 for "hello", 1 for the empty
    // buffer.
    uint32_t length;
};

// Copies the 16 bytes (four 32-bit words) just before Data(), so a test can inspect the header
// without any accessor of the class.
template <typename S> RawHeader ReadHeader(const S& s)
{
    RawHeader h;
    std::memcpy(&h, reinterpret_cast<const unsigned char*>(s.Data()) - 16, sizeof h);
    return h;
}

// Overwrites the cached hash word, to show which comparisons consult it.
template <typename S> void PokeHash(const S& s, uint32_t value)
{
    // Stepping back 16 bytes reaches the header start and 8 forward skips count and capacity, so
    // -8 lands on the hash word; const_cast lets tests poke const strings too.
    std::memcpy(const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(s.Data())) - 8, &value,
        sizeof value);
}

// An ASCII text in the character type of the string under test.
template <typename CharT> std::basic_string<CharT> Lit(const char* ascii)
{
    // Bytes go through unsigned char first, so for a wide CharT a byte such as 0xE9 becomes unit
    // 0xE9 rather than a negative value widened.
    std::basic_string<CharT> out;
    for (; *ascii; ++ascii)
        out.push_back(static_cast<CharT>(static_cast<unsigned char>(*ascii)));
    return out;
}

template <typename CharT> std::basic_string<CharT> Text(const BasicCoreString<CharT>& s)
{
    // Copies through View() so embedded zeros survive, which the zero-filled append and
    // view-construction checks rely on.
    return std::basic_string<CharT>(s.View());
}

// The System V ELF hash in its textbook form, as an independent reference.
uint32_t ReferenceElfHash(const std::vector<int32_t>& units)
{
    uint32_t h = 0;
    // Signed units let a narrow byte above 0x7F be modeled as negative; for {-23}: h becomes
    // 0xFFFFFFE9, g is 0xF0000000, h ^= 0xF0 gives 0xFFFFFF19, and clearing the top nibble leaves
    // 0x0FFFFF19.
    for (int32_t unit : units) {
        h = (h << 4) + static_cast<uint32_t>(unit);
        uint32_t g = h & 0xF0000000u;
        if (g)
            h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// The library's constant strings are declared like this.
constinit CoreStaticString s_lineEnd{"\r\n"};
// The wide form takes a char16_t literal; the empty literal below is expected to map to the shared
// empty buffer once wrapped.
constinit CoreStaticString s_lineEndW{u"\r\n"};
constinit CoreStaticString s_emptyLiteral{""};

// Typed fixture: each TYPED_TEST runs for CoreString and CoreWString, with CharT taken from the
// string's view type so L can widen ASCII literals.
template <typename S> class CoreStringBoth : public ::testing::Test {
protected:
    using CharT = typename S::ViewType::value_type;
    static std::basic_string<CharT> L(const char* ascii) { return Lit<CharT>(ascii); }
    // Uses the null-terminated constructor, which sizes exactly: Make("abc") has capacity 4.
    static S Make(const char* ascii) { return S(L(ascii).c_str()); }
};
using BothWidths = ::testing::Types<CoreString, CoreWString>;
TYPED_TEST_SUITE(CoreStringBoth, BothWidths);

TEST(CoreStringStatics, EmptyStringsShareOneStaticBufferThatIsNeverFreed)
{
    // The temporary holds one reference while its count is read, hence the -1 on the next line:
    // before is the count without any test holder.
    const char* shared = CoreString().Data();
    const uint32_t before = CoreString().RefCount() - 1;
    // Even with no test holder the count is at least 2, so the holders' own references never bring
    // it to zero.
    ASSERT_GE(before, 2u);
    {
        CoreString a;
        CoreString b(nullptr);
        CoreString c("");
        CoreString d{std::string_view()};
        // Concatenating two empty strings allocates nothing; e ends up on the shared buffer as
        // well.
        CoreString e = CoreString::Concat(a, c);
        CoreString f("text");
        // Empty() on a heap string falls back to the shared buffer rather than keeping its own.
        f.Empty();
        for (const CoreString* s : {&a, &b, &c, &d, &e, &f})
            EXPECT_EQ(s->Data(), shared);
        // Six holders, a to f, each add one reference.
        EXPECT_EQ(a.RefCount(), before + 6);
        const RawHeader h = ReadHeader(a);
        // Capacity 1 and length 1: room and count for the terminator alone.
        EXPECT_EQ(h.capacity, 1u);
        EXPECT_EQ(h.length, 1u);
        EXPECT_EQ(a.Length(), 0u);
        EXPECT_EQ(a.Data()[0], '\0');
        EXPECT_EQ(a.GetBuffer(), nullptr) << "the shared empty buffer is never writable";
    }
    // Released by all six holders, still there and still counted from 2 up.
    EXPECT_EQ(CoreString().Data(), shared);
    // Back to exactly before, so each of the six destructors released once.
    EXPECT_EQ(CoreString().RefCount() - 1, before);

    const char16_t* sharedW = CoreWString().Data();
    EXPECT_EQ(CoreWString(nullptr).Data(), sharedW);
    EXPECT_EQ(CoreWString(u"").Data(), sharedW);
    // The wide empty buffer is a separate static from the narrow one.
    EXPECT_NE(static_cast<const void*>(sharedW), static_cast<const void*>(shared));
    EXPECT_EQ(ReadHeader(CoreWString()).capacity, 1u);
    EXPECT_EQ(ReadHeader(CoreWString()).length, 1u);
}

TEST(CoreStringStatics, TrimSetAndDeclaredLiteralsAreLaidOutLikeHeapBuffers)
{
    // Five default trim characters plus the terminator give capacity and length 6.
    const CoreString trim = CoreString::TrimSet();
    const RawHeader h = ReadHeader(trim);
    // At least 3 while trim holds a reference on top of the static base.
    EXPECT_GE(h.count, 3u);
    EXPECT_EQ(h.capacity, 6u);
    EXPECT_EQ(h.length, 6u);
    EXPECT_EQ(trim.View(), std::string_view(" \n\r\t\f"));
    EXPECT_EQ(CoreWString::TrimSet().View(), std::u16string_view(u" \n\r\t\f"));
    EXPECT_EQ(ReadHeader(CoreWString::TrimSet()).capacity, 6u);

    // A declared literal starts with refCount 2 and no cached hash; "\r\n" plus terminator makes
    // capacity and length 3.
    EXPECT_EQ(s_lineEnd.header.refCount, 2u);
    EXPECT_EQ(s_lineEnd.header.capacity, 3u);
    EXPECT_EQ(s_lineEnd.header.hash, kNoHash);
    EXPECT_EQ(s_lineEnd.header.length, 3u);
    {
        // Wrapping the literal shares its chars directly: the count goes from 2 to 3 and GetBuffer
        // refuses writes.
        CoreString lineEnd(s_lineEnd);
        CoreWString lineEndW(s_lineEndW);
        EXPECT_EQ(lineEnd.Data(), s_lineEnd.chars);
        EXPECT_EQ(lineEnd.View(), std::string_view("\r\n"));
        EXPECT_EQ(lineEndW.View(), std::u16string_view(u"\r\n"));
        EXPECT_EQ(lineEnd.RefCount(), 3u);
        EXPECT_EQ(lineEnd.GetBuffer(), nullptr);

        // Writers copy first; the static text is never touched.
        CoreString edited(lineEnd);
        // SetAt on static text detaches into a heap copy first, so only edited becomes "X\n", and
        // Append then adds "!".
        edited.SetAt(0, 'X');
        edited.Append("!", 1);
        EXPECT_EQ(edited.View(), std::string_view("X\n!"));
        EXPECT_EQ(lineEnd.View(), std::string_view("\r\n"));
        EXPECT_EQ(CoreString(s_emptyLiteral).Data(), CoreString().Data());
    }
    // All references from the block are given back, returning the literal to its starting 2.
    EXPECT_EQ(s_lineEnd.header.refCount, 2u);
}

TEST(CoreStringLayout, HeapBufferHeaderPrecedesTheCharacters)
{
    CoreString s("hello");
    // A sole-owned heap buffer: count 1, exact capacity 6 for five characters, hash unknown.
    RawHeader h = ReadHeader(s);
    EXPECT_EQ(h.count, 1u);
    EXPECT_EQ(h.capacity, 6u);
    EXPECT_EQ(h.hash, kNoHash);
    EXPECT_EQ(h.length, 6u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s.Data()) % 16, 0u) << "characters start 16 bytes into the block";

    CoreString copy(s);
    EXPECT_EQ(ReadHeader(s).count, 2u);
    // Hashing through the copy writes into the header both strings share, so s reads the same
    // cached value.
    EXPECT_EQ(copy.Hash(), hashString("hello"));
    EXPECT_EQ(ReadHeader(s).hash, hashString("hello")) << "the hash is cached in the shared header";

    // Wide capacity counts char16_t units, not bytes: two units plus terminator give 3.
    CoreWString w(u"h\u00E9");
    h = ReadHeader(w);
    EXPECT_EQ(h.capacity, 3u);
    EXPECT_EQ(h.length, 3u);
    EXPECT_EQ(w.Data()[1], u'\u00E9');
}

TEST(CoreStringCapacity, RuleTable)
{
    // Expected CapacityFor(n, exact): exact mode gives n + 1, growth mode gives the larger values
    // listed. At the top, 0xFFFFDFFF grows to 0xFFFFE000 while 0xFFFFE000 gets 0, as does exact
    // 0xFFFFFFFF, where n + 1 wraps.
    const struct {
        uint32_t n;
        bool exact;
        uint32_t capacity;
    } cases[] = {
        {0, false, 1},
        {1, false, 4},
        {2, false, 8},
        {5, false, 16},
        {8, false, 32},
        {8191, false, 16384},
        {8192, false, 32768},
        {8193, false, 16384},
        {16384, false, 24576},
        {20000, false, 24576},
        {0xFFFFDFFF, false, 0xFFFFE000},
        {0xFFFFE000, false, 0},
        {0, true, 1},
        {5, true, 6},
        {0xFFFFFFFE, true, 0xFFFFFFFF},
        {0xFFFFFFFF, true, 0},
    };
    for (const auto& c : cases) {
        // Both widths follow one rule, since capacity is counted in characters.
        EXPECT_EQ(CoreString::CapacityFor(c.n, c.exact), c.capacity)
            << c.n << (c.exact ? " exact" : " growth");
        EXPECT_EQ(CoreWString::CapacityFor(c.n, c.exact), c.capacity) << c.n << " wide";
    }
}

TYPED_TEST(CoreStringBoth, OperationsUseTheCapacityRule)
{
    using S = TypeParam;
    // Appending n characters to an empty string must give the growth capacity, while constructing
    // from the same text gives exactly n + 1.
    for (uint32_t n : {1u, 5u, 8u, 8192u, 8193u, 20000u}) {
        const auto text = this->L(std::string(n, 'x').c_str());
        S grown;
        grown.Append(text.data(), n);
        EXPECT_EQ(grown.Capacity(), S::CapacityFor(n, false)) << n;
        EXPECT_EQ(grown.Length(), n);
        EXPECT_EQ(S(text.c_str()).Capacity(), n + 1) << "construction is exact";
    }
    S empty;
    // MakeUnique on the shared empty buffer allocates a private one sized for 0 characters, so its
    // Data() leaves the static.
    ASSERT_TRUE(empty.MakeUnique());
    EXPECT_EQ(empty.Capacity(), 1u) << "0 characters by the growth rule";
    EXPECT_NE(empty.Data(), S().Data());

    S prepared;
    ASSERT_TRUE(prepared.Prepare(5));
    EXPECT_EQ(prepared.Capacity(), 6u);
    // Concat sizes by the growth rule: 2 + 3 = 5 characters give capacity 16.
    EXPECT_EQ(S::Concat(this->Make("ab"), this->Make("cde")).Capacity(), 16u);
}

TYPED_TEST(CoreStringBoth, WritesNeverReachAnotherHolder)
{
    using S = TypeParam;
    using CharT = typename TestFixture::CharT;
    const auto L = [](const char* a) { return Lit<CharT>(a); };
    // Each write runs on a copy sharing the original's buffer. SetAt(6, 0) cuts " hello world " at
    // the space after "hello", SetAt(13, '!') replaces the terminator and so appends, and Prepare
    // leaves an empty string.
    const struct {
        const char* name;
        std::function<void(S&)> write;
        const char* result;
    } cases[] = {
        {"Append", [&](S& s) { s.Append(L("!").c_str(), 1); }, " hello world !"},
        {"AppendString", [&](S& s) { s.AppendString(S(L("!").c_str())); }, " hello world !"},
        {"SetAt", [](S& s) { s.SetAt(1, 'H'); }, " Hello world "},
        {"SetAt 0", [](S& s) { s.SetAt(6, 0); }, " hello"},
        {"SetAt terminator", [](S& s) { s.SetAt(13, '!'); }, " hello world !"},
        {"Replace", [&](S& s) { EXPECT_EQ(s.Replace(L("o"), L("0")), 2u); }, " hell0 w0rld "},
        {"Trim", [](S& s) { s.Trim(true, true); }, "hello world"},
        {"Assign", [&](S& s) { s.Assign(L("bye").c_str()); }, "bye"},
        {"Prepare", [](S& s) { EXPECT_TRUE(s.Prepare(4)); }, ""},
        {"Reserve", [](S& s) { EXPECT_TRUE(s.Reserve(1)); }, " hello world "},
        {"MakeUnique and GetBuffer",
            [](S& s) {
                ASSERT_TRUE(s.MakeUnique());
                // GetBuffer is writable only once MakeUnique has given this string a buffer of its
                // own.
                s.GetBuffer()[0] = '_';
            },
            "_hello world "},
    };
    for (const auto& c : cases) {
        // Room to spare, so that no write needs a bigger buffer anyway.
        S original(L(" hello world ").c_str());
        // 13 characters with exact capacity 14; reserving 8 more means any change of Data() below
        // comes from detaching, not from growth.
        ASSERT_TRUE(original.Reserve(8));
        const CharT* chars = original.Data();
        S copy(original);
        ASSERT_EQ(copy.Data(), chars);
        c.write(copy);
        EXPECT_EQ(Text(copy), L(c.result)) << c.name;
        EXPECT_NE(copy.Data(), chars) << c.name;
        EXPECT_EQ(original.Data(), chars) << c.name;
        EXPECT_EQ(Text(original), L(" hello world ")) << c.name;
        EXPECT_EQ(original.RefCount(), 1u) << c.name << ": the copy gave its reference back";
    }
}

TYPED_TEST(CoreStringBoth, ConstructionAssignmentAndCopy)
{
    using S = TypeParam;
    S s = this->Make("hello world");
    const auto* chars = s.Data();
    // "hello world" is 11 characters, so exact construction gives 12.
    EXPECT_EQ(s.Capacity(), 12u);

    s.Assign(this->L("bye").c_str());
    EXPECT_EQ(s.Data(), chars) << "a sole owner with room assigns in place";
    EXPECT_EQ(Text(s), this->L("bye"));
    EXPECT_EQ(s.Capacity(), 12u);

    // PtrAt(1) points into the buffer being overwritten; the result "ye" shows the overlapping
    // source is still read correctly.
    s.Assign(s.PtrAt(1));
    EXPECT_EQ(Text(s), this->L("ye")) << "assigning from the string's own characters";

    // 22 characters exceed capacity 12, so assignment reallocates with exact capacity 23.
    s = this->L("this text does not fit").c_str();
    EXPECT_EQ(Text(s), this->L("this text does not fit"));
    EXPECT_EQ(s.Capacity(), s.Length() + 1);

    S other = s;
    EXPECT_EQ(other.Data(), s.Data());
    EXPECT_EQ(s.RefCount(), 2u);
    // Self-assignment and re-assigning the same buffer must leave the count at 2, neither dropping
    // nor doubling it.
    other = other;
    other = s;
    EXPECT_EQ(s.RefCount(), 2u);
    S third = this->Make("third");
    other = third;
    EXPECT_EQ(s.RefCount(), 1u) << "assignment released the old buffer";
    // Copy shares the buffer rather than duplicating the characters.
    EXPECT_EQ(S::Copy(third).Data(), third.Data());

    // Moving takes the reference over; the source falls back to the shared empty buffer.
    S moved(std::move(other));
    EXPECT_EQ(moved.Data(), third.Data());
    EXPECT_EQ(other.Data(), S().Data());
    other = std::move(moved);
    EXPECT_EQ(other.Data(), third.Data());
    // third plus other after the move back: two references.
    EXPECT_EQ(third.RefCount(), 2u);

    // Null and empty sources both land on the shared empty buffer instead of allocating.
    s.Assign(nullptr);
    EXPECT_EQ(s.Data(), S().Data());
    s = this->Make("x");
    s.Assign(this->L("").c_str());
    EXPECT_EQ(s.Data(), S().Data());

    auto withZero = this->L("a_b");
    withZero[1] = 0;
    // Constructing from a view copies its full size, zeros included, with exact capacity 3 + 1 =
    // 4.
    S fromView{typename S::ViewType(withZero)};
    EXPECT_EQ(fromView.Length(), 3u) << "a view keeps its zeros";
    EXPECT_EQ(fromView.View(), typename S::ViewType(withZero));
    EXPECT_EQ(fromView.Capacity(), 4u);
}

TYPED_TEST(CoreStringBoth, ReadingAndPtrAt)
{
    using S = TypeParam;
    const S s = this->Make("abc");
    EXPECT_EQ(s.Length(), 3u);
    EXPECT_FALSE(s.IsEmpty());
    EXPECT_EQ(*s.PtrAt(1), 'b');
    EXPECT_EQ(s.PtrAt(3), s.Data() + 3);
    // Indexes past the end clamp to the terminator; on an empty string every index yields Data().
    EXPECT_EQ(s.PtrAt(100), s.Data() + 3);
    EXPECT_EQ(*s.PtrAt(100), 0);
    EXPECT_EQ(S().PtrAt(5), S().Data());
}

TYPED_TEST(CoreStringBoth, AppendRules)
{
    using S = TypeParam;
    using CharT = typename TestFixture::CharT;
    S s = this->Make("abc");
    const CharT* chars = s.Data();
    const CharT zero[] = {0, 'x'};
    // Four appends that add nothing: a null source, a source starting with 0, n of 0 and n of
    // 0xFFFFFFFF; each keeps the buffer in place.
    s.Append(nullptr, 3);
    s.Append(zero, 2);
    s.Append(this->L("xyz").c_str(), 0);
    s.Append(this->L("x").c_str(), 0xFFFFFFFF);
    EXPECT_EQ(s.Data(), chars) << "nothing to append leaves the buffer alone";
    EXPECT_EQ(Text(s), this->L("abc"));

    // A zero in the source ends copying; the rest of the n positions are zeros.
    std::basic_string<CharT> source = this->L("de_fg");
    source[2] = 0;
    // Copying stops at the zero after "de" and the other three of the five positions are
    // zero-filled: 3 + 5 = 8 characters, growth capacity 32.
    s.Append(source.data(), 5);
    EXPECT_EQ(s.Length(), 8u);
    std::basic_string<CharT> expected = this->L("abcde___");
    expected[5] = expected[6] = expected[7] = 0;
    EXPECT_EQ(Text(s), expected);
    EXPECT_EQ(s.Capacity(), 32u);

    // Room left: grows in place and forgets the cached hash.
    s = this->Make("abc");
    s.Append(this->L("d").c_str(), 1);
    chars = s.Data();
    // The hash is cached just before the next append, so kNoHash afterwards shows that appending
    // resets it.
    s.Hash();
    s.Append(this->L("ef").c_str(), 2);
    // Appending "d" used the growth rule, which left room for "ef" without moving.
    EXPECT_EQ(s.Data(), chars);
    EXPECT_EQ(s.CachedHash(), kNoHash);
    EXPECT_EQ(Text(s), this->L("abcdef"));

    // Appending the string's own text, in place and with a new buffer.
    s.Append(s.Data(), s.Length());
    EXPECT_EQ(Text(s), this->L("abcdefabcdef"));
    s.Append(s.Data(), s.Length());
    EXPECT_EQ(Text(s), this->L("abcdefabcdefabcdefabcdef"));
    // AppendString with itself doubles 24 to 48.
    s.AppendString(s);
    EXPECT_EQ(s.Length(), 48u);

    S empty;
    const S other = this->Make("other");
    // Appending to an empty string adopts the other string's buffer by sharing instead of copying.
    empty.AppendString(other);
    EXPECT_EQ(empty.Data(), other.Data()) << "appending to an empty string shares";
    // Empty arguments are no-ops for both AppendString and AppendIfNotEmpty.
    empty.AppendString(S());
    empty.AppendIfNotEmpty(S());
    EXPECT_EQ(empty.Data(), other.Data());
    // This append detaches from other's buffer first, so other keeps "other".
    empty.AppendIfNotEmpty(this->Make("!"));
    EXPECT_EQ(Text(empty), this->L("other!"));
    EXPECT_EQ(Text(other), this->L("other"));

    EXPECT_EQ(Text(S::Concat(other, this->Make("wise"))), this->L("otherwise"));
    EXPECT_EQ(Text(S::Concat(S(), other)), this->L("other"));
}

TYPED_TEST(CoreStringBoth, SetAtTruncatesAndAppends)
{
    using S = TypeParam;
    S s = this->Make("hello");
    const S shared(s);
    // Storing the character already there does not detach, so s still shares with shared.
    s.SetAt(1, 'e');
    EXPECT_EQ(s.Data(), shared.Data()) << "storing the same character changes nothing";
    s.SetAt(6, 'x');
    s.SetAt(5, 0);
    EXPECT_EQ(s.Data(), shared.Data()) << "past the terminator, or 0 at the terminator: ignored";

    // Index 5 is the terminator: a non-zero value there extends the string by one.
    s.SetAt(5, '!');
    EXPECT_EQ(Text(s), this->L("hello!"));
    // Storing 0 inside the text truncates; a later SetAt at the new end appends again.
    s.SetAt(2, 0);
    EXPECT_EQ(s.Length(), 2u);
    EXPECT_EQ(Text(s), this->L("he"));
    s.SetAt(2, 'y');
    EXPECT_EQ(Text(s), this->L("hey"));
    EXPECT_EQ(Text(shared), this->L("hello"));
}

TYPED_TEST(CoreStringBoth, PrepareReusesByLengthNotCapacity)
{
    using S = TypeParam;
    S twenty = this->Make("abcdefghijklmnopqrst");
    const auto* chars = twenty.Data();
    twenty.Hash();
    // Length 20 covers the 10 requested, so the buffer is reused: text and hash are cleared and
    // capacity 21 stays.
    ASSERT_TRUE(twenty.Prepare(10));
    EXPECT_EQ(twenty.Data(), chars);
    EXPECT_EQ(twenty.Length(), 0u);
    EXPECT_EQ(twenty.Capacity(), 21u);
    EXPECT_EQ(twenty.CachedHash(), kNoHash);

    S five = this->Make("abcde");
    ASSERT_TRUE(five.Reserve(26));
    // Five plus 26 characters; the asserted capacity of 64 is what Prepare will then ignore.
    ASSERT_EQ(five.Capacity(), 64u);
    chars = five.Data();
    // Reuse is judged by length, so the 64-character buffer is dropped for a new one of exact
    // capacity 10 + 1 = 11.
    ASSERT_TRUE(five.Prepare(10));
    EXPECT_NE(five.Data(), chars) << "length 6 < 11, although the capacity is 64";
    EXPECT_EQ(five.Capacity(), 11u);
    EXPECT_EQ(five.Length(), 0u);

    // The seam conversions use: prepare, fill, set the length.
    auto* out = five.GetBuffer();
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 10; ++i)
        out[i] = static_cast<typename TestFixture::CharT>('0' + i);
    // Capacity 11 holds 10 characters plus the terminator, so SetLength accepts 10 but rejects 11.
    EXPECT_FALSE(five.SetLength(11));
    ASSERT_TRUE(five.SetLength(10));
    EXPECT_EQ(Text(five), this->L("0123456789"));
    const S copy(five);
    // Once shared, the buffer is no longer writable through GetBuffer or SetLength.
    EXPECT_EQ(five.GetBuffer(), nullptr);
    EXPECT_FALSE(five.SetLength(1));

    // Allocation failure leaves the string as it was.
    EXPECT_FALSE(five.Prepare(0xFFFFFFFF));
    EXPECT_EQ(five.Data(), copy.Data());
    EXPECT_EQ(Text(five), this->L("0123456789"));
}

TYPED_TEST(CoreStringBoth, ReserveKeepsTextAndHash)
{
    using S = TypeParam;
    S s = this->Make("abcde");
    const auto* chars = s.Data();
    // Zero extra characters need nothing, so the buffer stays.
    EXPECT_TRUE(s.Reserve(0));
    EXPECT_EQ(s.Data(), chars);
    const uint32_t hash = s.Hash();
    // 5 + 26 characters outgrow capacity 6, so a new buffer is taken; the cached hash carries over
    // because the text is unchanged.
    ASSERT_TRUE(s.Reserve(26));
    EXPECT_NE(s.Data(), chars);
    EXPECT_EQ(s.Capacity(), 64u);
    EXPECT_EQ(s.CachedHash(), hash);
    EXPECT_EQ(Text(s), this->L("abcde"));
    chars = s.Data();
    // 5 + 58 + 1 terminator = 64, exactly the current capacity.
    EXPECT_TRUE(s.Reserve(58));
    EXPECT_EQ(s.Data(), chars) << "fits: nothing to do";

    // 5 + 0xFFFFFFFA is 0xFFFFFFFF, leaving no room for the terminator; 5 + 0xFFFFFFF0 fits 32
    // bits but lies above 0xFFFFE000, where the growth rule gives 0.
    EXPECT_FALSE(s.Reserve(0xFFFFFFFA)) << "length overflow";
    EXPECT_FALSE(s.Reserve(0xFFFFFFF0)) << "no capacity fits";
    EXPECT_EQ(s.Data(), chars);
    EXPECT_EQ(Text(s), this->L("abcde"));
}

TYPED_TEST(CoreStringBoth, TrimTable)
{
    using S = TypeParam;
    // Rows without a set use TrimSet; "xyaxyx" trimmed by "xy" strips from both ends up to 'a',
    // and an empty set strips nothing.
    const struct {
        const char* text;
        bool left;
        bool right;
        const char* set;
        const char* result;
    } cases[] = {
        {"  a b \t\n", true, true, nullptr, "a b"},
        {"\r\f x \f", true, false, nullptr, "x \f"},
        {" x \r\n", false, true, nullptr, " x"},
        {" x ", false, false, nullptr, " x "},
        {"\f\r\n\t ", true, true, nullptr, ""},
        {"xyaxyx", true, true, "xy", "a"},
        {"xyaxyx", true, true, "", "xyaxyx"},
    };
    for (const auto& c : cases) {
        S s = this->Make(c.text);
        const auto* chars = s.Data();
        if (c.set)
            s.Trim(c.left, c.right, this->Make(c.set));
        else
            s.Trim(c.left, c.right);
        EXPECT_EQ(Text(s), this->L(c.result)) << c.text;
        // When nothing is removed the string keeps its buffer; trimming to nothing must fall back
        // to the shared empty buffer.
        if (std::strcmp(c.text, c.result) == 0) {
            EXPECT_EQ(s.Data(), chars) << c.text << ": nothing removed, buffer untouched";
        }
        if (!*c.result) {
            EXPECT_EQ(s.Data(), S().Data());
        }
    }
    S self = this->Make("abba");
    // The set may be the string itself: every character of "abba" is in the set, so all are
    // removed.
    self.Trim(true, true, self);
    EXPECT_TRUE(self.IsEmpty());
}

TYPED_TEST(CoreStringBoth, ReplaceTable)
{
    using S = TypeParam;
    // Matches are taken left to right without overlap: "aaaa" yields two "aa" matches, "aaa" one
    // plus a leftover 'a'; an empty or longer search text matches nothing.
    const struct {
        const char* text;
        const char* find;
        const char* with;
        uint32_t count;
        const char* result;
    } cases[] = {
        {"%s is %s", "%s", "%hs", 2, "%hs is %hs"},
        {"aaaa", "aa", "b", 2, "bb"},
        {"aaa", "aa", "x", 1, "xa"},
        {"abab", "ab", "", 2, ""},
        {"path/to/file", "/", "\\\\", 2, "path\\\\to\\\\file"},
        {"nothing here", "%s", "%hs", 0, "nothing here"},
        {"abc", "", "x", 0, "abc"},
        {"abc", "abcd", "x", 0, "abc"},
    };
    for (const auto& c : cases) {
        S s = this->Make(c.text);
        const auto* chars = s.Data();
        EXPECT_EQ(s.ReplaceAll(this->L(c.find), this->L(c.with)), c.count) << c.text;
        EXPECT_EQ(Text(s), this->L(c.result)) << c.text;
        if (c.count == 0) {
            EXPECT_EQ(s.Data(), chars) << c.text << ": untouched";
        } else {
            EXPECT_NE(s.Data(), chars) << c.text << ": always a new buffer";
        }
    }

    S formats = this->Make("%s and %s");
    EXPECT_EQ(formats.Replace(this->L("%s"), this->L("%hs")), 2u);
    // "%hs" contains no "%s", so none remains, and the new buffer is sized by the growth rule for
    // its final length.
    EXPECT_EQ(formats.View().find(this->L("%s")), S::ViewType::npos);
    EXPECT_EQ(formats.Capacity(), S::CapacityFor(formats.Length(), false));

    S self = this->Make("abc");
    // The replacement view aliases the string being rewritten: "abc" with "b" replaced by "abc"
    // gives "aabcc".
    EXPECT_EQ(self.Replace(this->L("b"), self.View()), 1u) << "the replacement may be the string itself";
    EXPECT_EQ(Text(self), this->L("aabcc"));
}

TYPED_TEST(CoreStringBoth, CompareAndLessTable)
{
    using S = TypeParam;
    // Mode 0 folds ASCII letters to lower case, mode 1 compares units as they are; Less follows
    // the ordinal result. "Z" against "a": folded 'z' > 'a' gives 1, while 'Z' (0x5A) < 'a' gives
    // -1.
    const struct {
        const char* a;
        const char* b;
        int caseInsensitive;
        int ordinal;
    } cases[] = {
        {"abc", "abc", 0, 0},
        {"abc", "ABC", 0, 1},
        {"ABC", "abc", 0, -1},
        {"_", "A", -1, 1}, // folding is to lower case: '_' (0x5F) < 'a' (0x61)
        {"ab", "abc", -1, -1},
        {"abd", "ABC", 1, 1},
        {"", "", 0, 0},
        {"", "a", -1, -1},
        {"Z", "a", 1, -1},
    };
    for (const auto& c : cases) {
        const S a = this->Make(c.a);
        const S b = this->Make(c.b);
        EXPECT_EQ(a.Compare(b, 0), c.caseInsensitive) << c.a << " / " << c.b;
        EXPECT_EQ(a.Compare(b, 1), c.ordinal) << c.a << " / " << c.b;
        // Swapping operands must negate the ordinal result.
        EXPECT_EQ(b.Compare(a, 1), -c.ordinal) << c.a << " / " << c.b;
        EXPECT_EQ(a.Less(b), c.ordinal < 0) << c.a << " / " << c.b;
    }
}

TEST(CoreStringCompare, NonAsciiIsNotFoldedAndUnitsAreUnsigned)
{
    // Only ASCII is folded: U+00E9 and U+00C9 still differ, 0xE9 > 0xC9.
    EXPECT_EQ(CoreWString(u"\u00E9").Compare(CoreWString(u"\u00C9"), 0), 1);
    EXPECT_EQ(CoreWString(u"\uFFFF").Compare(CoreWString(u"a"), 1), 1);
    // Narrow bytes compare as unsigned, so 0xE9 sorts above 'a', although the hash treats the same
    // byte as negative.
    EXPECT_EQ(CoreString("\xE9").Compare(CoreString("a"), 1), 1);
    EXPECT_EQ(CoreString("\xE9").Compare(CoreString("\xC9"), 0), 1);

    // CoreWStringLess gives ordinal order: 'B' (0x42) < '_' (0x5F) < 'a', and "a" precedes its
    // extension "ab".
    std::map<CoreWString, int, CoreWStringLess> sorted;
    for (const char16_t* key : {u"b", u"a", u"B", u"_", u"ab"})
        sorted[CoreWString(key)] = 0;
    std::u16string order;
    for (const auto& entry : sorted)
        order += std::u16string(entry.first.View()) + u",";
    EXPECT_EQ(order, u"B,_,a,ab,b,");
}

TYPED_TEST(CoreStringBoth, ToULongTable)
{
    // The table expects strtoul-style parsing on 32 bits: whitespace and sign skipped, 0x or 0X
    // for hex, a leading 0 for octal, minus negating modulo 2^32, and overflow giving 0xFFFFFFFF
    // with ERANGE ("040000000000" is octal 2^32). end gets the index after the last digit used:
    // "09" stops at the 9, "0x" and "0xg" take only the '0', and no digits give 0.
    const struct {
        const char* text;
        uint32_t value;
        int err;
        uint32_t end;
    } cases[] = {
        {"42", 42, 0, 2},
        {"0x1F", 31, 0, 4},
        {"0X1f", 31, 0, 4},
        {"017", 15, 0, 3},
        {"09", 0, 0, 1},
        {"0", 0, 0, 1},
        {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {" \t\n7", 7, 0, 4},
        {"+5", 5, 0, 2},
        {"-1", 0xFFFFFFFF, 0, 2},
        {"-0x10", 0xFFFFFFF0, 0, 5},
        {"12abc", 12, 0, 2},
        {"4294967295", 0xFFFFFFFF, 0, 10},
        {"0xFFFFFFFF", 0xFFFFFFFF, 0, 10},
        {"4294967296", 0xFFFFFFFF, ERANGE, 10},
        {"-4294967296", 0xFFFFFFFF, ERANGE, 11},
        {"040000000000", 0xFFFFFFFF, ERANGE, 12},
        {"99999999999999999999999", 0xFFFFFFFF, ERANGE, 23},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {" -", 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Both start at values no row expects, so each row proves ToULong wrote errno and end.
        errno = EDOM;
        uint32_t end = 99;
        EXPECT_EQ(this->Make(c.text).ToULong(&end), c.value) << c.text;
        EXPECT_EQ(errno, c.err) << c.text << ": errno is cleared first";
        EXPECT_EQ(end, c.end) << c.text;
    }
}

TYPED_TEST(CoreStringBoth, EqualityUsesLengthThenCachedHashes)
{
    using S = TypeParam;
    const S a = this->Make("abc");
    const S b = this->Make("abc");
    // Separate buffers, so equality must look at content, not pointers.
    ASSERT_NE(a.Data(), b.Data());
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_TRUE(a != this->Make("abd"));
    EXPECT_TRUE(a != this->Make("abcd"));
    EXPECT_TRUE(S() == this->Make(""));

    a.Hash();
    b.Hash();
    EXPECT_TRUE(a == b);
    // b's cached hash is forged to differ while the text still matches.
    PokeHash(b, a.Hash() + 1);
    EXPECT_FALSE(a == b) << "two known, different hashes decide without the characters";
    PokeHash(b, kNoHash);
    EXPECT_TRUE(a == b) << "one hash unknown: the characters decide";

    // The copy shares a's header, hash included, until SetAt detaches it and resets its hash to
    // kNoHash.
    S edited = a;
    EXPECT_EQ(edited.CachedHash(), a.Hash());
    edited.SetAt(0, 'x');
    EXPECT_EQ(edited.CachedHash(), kNoHash);
    EXPECT_EQ(edited.Hash(), edited.Hash());
    EXPECT_NE(edited.Hash(), a.Hash());
    EXPECT_FALSE(edited == a);
}

TEST(CoreStringHash, ValuesMatchTheElfHash)
{
    // Empty and null hash to 0; a single unit hashes to its own value, 'a' = 97.
    EXPECT_EQ(hashString(""), 0u);
    EXPECT_EQ(hashString(nullptr), 0u);
    EXPECT_EQ(hashString("a"), 97u);
    EXPECT_EQ(hashWideString(u""), 0u);
    EXPECT_EQ(hashWideString(u"a"), 97u);

    // A byte above 0x7F counts as a negative number.
    EXPECT_EQ(hashString("\xE9"), ReferenceElfHash({-23}));
    // 0xE9 enters as the signed char -23, giving 0x0FFFFF19, which the unsigned 0xE9 would not.
    EXPECT_EQ(hashString("\xE9"), 0x0FFFFF19u);
    EXPECT_NE(hashString("\xE9"), ReferenceElfHash({0xE9}));
    EXPECT_EQ(hashString("a\xE9z"), ReferenceElfHash({'a', -23, 'z'}));
    // A wide unit is unsigned.
    EXPECT_EQ(hashWideString(u"\u00E9"), 0xE9u);
    // Wide units enter unsigned, so U+00E9 hashes to 0xE9 and 0xFFFF enters as 65535.
    EXPECT_EQ(hashWideString(u"\uFFFFx"), ReferenceElfHash({0xFFFF, 'x'}));

    const char* longText = "OEMinimalEnvelope";
    std::vector<int32_t> units;
    for (const char* p = longText; *p; ++p)
        units.push_back(*p);
    // Seventeen characters push early bits into the top nibble, so the folding step runs; narrow
    // and wide forms of the same ASCII text hash alike.
    const uint32_t reference = ReferenceElfHash(units);
    EXPECT_EQ(hashString(longText), reference);
    EXPECT_EQ(CoreString(longText).Hash(), reference);
    EXPECT_EQ(CoreWString(u"OEMinimalEnvelope").Hash(), reference);
    EXPECT_EQ(hashString(longText), 0x017CD2A5u);
}

TYPED_TEST(CoreStringBoth, HashIsComputedOnceAndStoredInTheHeader)
{
    using S = TypeParam;
    const S s = this->Make("channel");
    EXPECT_EQ(s.CachedHash(), kNoHash);
    const uint32_t hash = s.Hash();
    EXPECT_EQ(ReadHeader(s).hash, hash);
    // Replacing the cached word shows Hash() returns it instead of recomputing.
    PokeHash(s, 1234);
    EXPECT_EQ(s.Hash(), 1234u) << "a cached hash is not computed again";

    const S empty;
    // Hashing the empty string writes 0 into the shared static header, so that word no longer
    // reads as kNoHash.
    EXPECT_EQ(empty.Hash(), 0u);
    EXPECT_EQ(ReadHeader(S()).hash, 0u) << "stored even into the static empty buffer";
}

TEST(CoreStringConcurrency, TwoThreadsCopyAndReleaseOneBuffer)
{
    // Both threads copy this buffer, so its count rises and falls concurrently; a lost update
    // would show as altered text or a final count other than 1.
    const CoreString shared("one buffer shared by two threads");
    const char* chars = shared.Data();
    const uint32_t expectedHash = hashString(chars);
    std::atomic<int> errors{0};
    auto worker = [&] {
        for (int i = 0; i < 1'000'000; ++i) {
            CoreString copy(shared);
            if (copy.Data() != chars)
                errors.fetch_add(1, std::memory_order_relaxed);
            // Every 1024th round also hashes, writing the shared header, and SetAt forces the copy
            // to detach while the other thread keeps copying the original.
            if (i % 1024 == 0) {
                // Hash caching into the shared header and copy-before-write,
                // racing with the other thread's copies.
                if (copy.Hash() != expectedHash)
                    errors.fetch_add(1, std::memory_order_relaxed);
                copy.SetAt(0, 'O');
                if (copy.Data() == chars || copy.Data()[0] != 'O')
                    errors.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    std::thread a(worker);
    std::thread b(worker);
    a.join();
    b.join();
    EXPECT_EQ(errors.load(), 0);
    // With both threads joined, only shared holds the buffer, its text intact and the hash cached
    // by the workers.
    EXPECT_EQ(shared.RefCount(), 1u);
    EXPECT_EQ(shared.View(), std::string_view("one buffer shared by two threads"));
    EXPECT_EQ(shared.CachedHash(), expectedHash);
}

TEST(CoreStringConcurrency, LastReleaseOnEitherThreadFreesTheBuffer)
{
    const std::u16string_view text = u"a buffer whose last holder may be either thread";
    // Twenty rounds give either thread many chances to be the last holder.
    for (int round = 0; round < 20; ++round) {
        // Each buffer is held once by each thread; whichever drops it last frees it.
        std::vector<CoreWString> left;
        for (int i = 0; i < 5000; ++i)
            left.emplace_back(text);
        // Copying the vector gives each of the 5000 buffers a second holder, one per thread.
        std::vector<CoreWString> right(left);
        // Each thread reads its strings first, then clear() drops its references; whichever
        // release of a buffer comes second frees it.
        auto drop = [&text](std::vector<CoreWString>& strings) {
            size_t total = 0;
            for (const auto& s : strings)
                total += s.Length();
            EXPECT_EQ(total, strings.size() * text.size());
            strings.clear();
        };
        std::thread a(drop, std::ref(left));
        std::thread b(drop, std::ref(right));
        a.join();
        b.join();
    }
}

} // namespace
