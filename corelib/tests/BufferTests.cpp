/*
 * These tests exercise CBuffer, which is an offset and size view onto a reference-counted
 * CBufferBlock, and the free function BufferCapacityFor. They cover capacity rounding, how copies,
 * moves and slices share one block, deep clones, wrapping caller memory that the buffer does not
 * own, and Resize with each flag. A last test copies one buffer on several threads at once. Most
 * checks reach the block through GetBlock to read RefCount, Capacity and IsOwned, which shows
 * whether views share storage. ToBytes turns contents into vectors so they can be compared.
 */
#include "BufferBytes.h"
#include "corelib/CBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// The expected values include a floor of 16 for small sizes, 100 rounding to 128, and 0x40001
// rounding up to 0x80000. 0xFFFFFFFF stays exact because no larger multiple fits in 32 bits.
TEST(BufferCapacityFor, Rule)
{
    struct Case {
        uint32_t n;
        uint32_t capacity;
    };
    const Case cases[] = {
        {0, 16}, {15, 16}, {16, 16}, {17, 32}, {100, 128},
        {6144, 8192}, // p = 4096, q = 4096 < 6144: 4096 + 4096
        {8191, 8192}, {8192, 11264}, // p = 8192 > 6144: q = 8192 + 3072
        {11264, 11264}, {11265, 19456}, {12000, 19456}, // not 16384
        {0x40000, 265216}, {0x40001, 0x80000}, {0x80000, 0x80000},
        {0xFFFFFFFF, 0xFFFFFFFF}, // no multiple of 0x40000 fits: exact
    };
    // The streamed n names the failing case in the test output.
    for (const Case& c : cases)
        EXPECT_EQ(BufferCapacityFor(c.n), c.capacity) << c.n;
}

TEST(CBuffer, GrowingTo12000GivesCapacity19456)
{
    CBuffer buffer;
    ASSERT_TRUE(buffer.Grow(12000));
    EXPECT_EQ(buffer.GetBlock()->Capacity(), 19456u);

    // Grown four bytes at a time, as an archive writes, it ends the same.
    CBuffer stepped;
    // Calling Grow 3000 times in 4-byte steps must land on the same 19456 as a single Grow(12000).
    for (uint32_t n = 4; n <= 12000; n += 4)
        ASSERT_TRUE(stepped.Grow(n));
    EXPECT_EQ(stepped.Size(), 12000u);
    EXPECT_EQ(stepped.GetBlock()->Capacity(), 19456u);
}

TEST(CBuffer, ConstructionFromARangeCopiesIntoAnExactOwnedWritableBlock)
{
    uint8_t source[] = {1, 2, 3, 4, 5};
    CBuffer buffer(source, sizeof source);
    // Changing the source after construction proves the buffer copied the bytes rather than
    // pointing at them.
    source[0] = 99;
    EXPECT_EQ(ToBytes(buffer), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    ASSERT_NE(buffer.GetBlock(), nullptr);
    // A range constructor gives an exact capacity of 5, without the rounding that
    // BufferCapacityFor applies.
    EXPECT_EQ(buffer.GetBlock()->Capacity(), 5u);
    EXPECT_TRUE(buffer.GetBlock()->IsOwned());
    EXPECT_TRUE(buffer.IsWritable());

    // A zero length creates no block, yet the empty buffer still reports itself writable.
    CBuffer none(source, 0);
    EXPECT_EQ(none.GetBlock(), nullptr);
    EXPECT_EQ(none.Data(), nullptr);
    EXPECT_TRUE(none.IsWritable());
}

TEST(CBuffer, CopiesShareTheBlockAndTheLastReleaseFreesIt)
{
    CBuffer a;
    EXPECT_TRUE(a.Grow(10));
    CBufferBlock* block = a.GetBlock();
    {
        // Copy construction and copy assignment each add one reference, so a, b and c give a count
        // of 3.
        CBuffer b = a;
        CBuffer c;
        c = b;
        EXPECT_EQ(block->RefCount(), 3u);
        EXPECT_EQ(c.GetBlock(), block);
        // A move passes the reference along without changing the count, and leaves c with no
        // block.
        CBuffer moved = std::move(c);
        EXPECT_EQ(block->RefCount(), 3u);
        EXPECT_EQ(c.GetBlock(), nullptr);
        moved = moved; // self-assignment keeps the block
        EXPECT_EQ(block->RefCount(), 3u);
    }
    // Leaving the scope releases b and moved, which brings the count back to a's single reference.
    EXPECT_EQ(block->RefCount(), 1u);
}

TEST(CBuffer, AttachMemoryAndResetToNewBlockDropTheOldBlock)
{
    CBuffer held(reinterpret_cast<const uint8_t*>("abcd"), 4);
    // The slice shares held's block, so the count is 2 before AttachMemory runs.
    CBuffer buffer = held.Slice(1, 2);
    CBufferBlock* old = held.GetBlock();
    ASSERT_EQ(old->RefCount(), 2u);

    uint8_t memory[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(buffer.AttachMemory(memory, sizeof memory));
    EXPECT_EQ(old->RefCount(), 1u);
    EXPECT_EQ(buffer.Data(), memory);
    EXPECT_EQ(buffer.Size(), 6u);
    EXPECT_EQ(buffer.Offset(), 0u);
    EXPECT_FALSE(buffer.GetBlock()->IsOwned());
    EXPECT_FALSE(buffer.IsWritable());
    // Slice(4, 9) is clamped to the 6 attached bytes, which leaves only the last two.
    EXPECT_EQ(ToBytes(buffer.Slice(4, 9)), (std::vector<uint8_t>{5, 6}));

    // A null pointer leaves the buffer empty and without a block, even though a length of 10 was
    // passed.
    ASSERT_TRUE(buffer.AttachMemory(nullptr, 10));
    EXPECT_EQ(buffer.GetBlock(), nullptr);
    EXPECT_EQ(buffer.Size(), 0u);

    ASSERT_TRUE(buffer.AttachMemory(memory, sizeof memory));
    ASSERT_TRUE(buffer.ResetToNewBlock());
    ASSERT_NE(buffer.GetBlock(), nullptr);
    EXPECT_TRUE(buffer.GetBlock()->IsOwned());
    EXPECT_TRUE(buffer.IsWritable());
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Offset(), 0u);
    ASSERT_TRUE(buffer.Grow(8));
    // After ResetToNewBlock, Grow allocates owned storage, and the caller's array is left
    // untouched.
    EXPECT_NE(buffer.Data(), memory);
    EXPECT_EQ(memory[0], 1);
}

TEST(CBuffer, SliceOfAnEmptyBufferCreatesASharedBlock)
{
    CBuffer empty;
    ASSERT_EQ(empty.GetBlock(), nullptr);
    // Slicing a buffer that has no block first gives that buffer an owned block, so the view and
    // the source end up sharing it with a count of 2.
    CBuffer view = empty.Slice(0, 0);
    ASSERT_NE(empty.GetBlock(), nullptr);
    EXPECT_EQ(view.GetBlock(), empty.GetBlock());
    EXPECT_EQ(empty.GetBlock()->RefCount(), 2u);
    EXPECT_TRUE(empty.GetBlock()->IsOwned());
    EXPECT_TRUE(empty.IsWritable());
}

TEST(CBuffer, SlicesAreViewsClampedToTheirParent)
{
    const uint8_t bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    CBuffer buffer(bytes, sizeof bytes);
    struct Case {
        uint32_t offset;
        uint32_t length;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {2, 3, {2, 3, 4}},
        {0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {8, 5, {8, 9}}, // clamped at the end
        {12, 2, {}}, // starts past the end
        {10, 0, {}},
    };
    for (const Case& c : cases) {
        CBuffer slice = buffer.Slice(c.offset, c.length);
        EXPECT_EQ(ToBytes(slice), c.expected) << c.offset << "+" << c.length;
        // Even an empty or out-of-range slice keeps the parent's block.
        EXPECT_EQ(slice.GetBlock(), buffer.GetBlock());
    }
    CBuffer middle = buffer.Slice(2, 6);
    // middle starts at 2, so inner starts at 2 + 1 = 3.
    CBuffer inner = middle.Slice(1, 2); // offsets add up
    EXPECT_EQ(inner.Offset(), 3u);
    EXPECT_EQ(ToBytes(inner), (std::vector<uint8_t>{3, 4}));
    // SliceFrom(4) on middle, which covers bytes 2 to 7, yields bytes 6 and 7. SliceFrom(9) is
    // past the end and yields nothing.
    EXPECT_EQ(ToBytes(middle.SliceFrom(4)), (std::vector<uint8_t>{6, 7}));
    EXPECT_EQ(middle.SliceFrom(9).Size(), 0u);

    // Views share storage: a write through one shows in the other.
    inner.Data()[0] = 33;
    EXPECT_EQ(buffer.Data()[3], 33);
}

TEST(CBuffer, CloneIsADeepExactCopy)
{
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    CBuffer buffer(bytes, sizeof bytes);
    CBuffer view = buffer.Slice(1, 3);
    // The clone gets its own block sized exactly to the view's 3 bytes and starts at offset 0, so
    // writing to it leaves buffer alone.
    CBuffer clone = view.Clone();
    EXPECT_NE(clone.GetBlock(), buffer.GetBlock());
    EXPECT_EQ(clone.Offset(), 0u);
    EXPECT_EQ(clone.GetBlock()->Capacity(), 3u);
    EXPECT_EQ(ToBytes(clone), (std::vector<uint8_t>{2, 3, 4}));
    clone.Data()[0] = 0;
    EXPECT_EQ(buffer.Data()[1], 2);
    EXPECT_EQ(CBuffer().Clone().GetBlock(), nullptr);
}

TEST(CBuffer, AttachMemoryWrapsCallerMemoryWithoutOwningIt)
{
    uint8_t memory[4] = {9, 8, 7, 6};
    CBuffer owner;
    EXPECT_TRUE(owner.Grow(8));
    // buffer shares owner's block until AttachMemory replaces it, which is why the count drops to
    // 1.
    CBuffer buffer = owner;
    CBufferBlock* old = owner.GetBlock();
    ASSERT_TRUE(buffer.AttachMemory(memory, sizeof memory));
    EXPECT_EQ(old->RefCount(), 1u); // the old block was dropped
    EXPECT_EQ(buffer.Data(), memory);
    EXPECT_EQ(buffer.Size(), 4u);
    EXPECT_EQ(buffer.Offset(), 0u);
    EXPECT_FALSE(buffer.GetBlock()->IsOwned());
    EXPECT_FALSE(buffer.IsWritable());

    // Growing copies the bytes out; the caller's memory is never freed or changed.
    ASSERT_TRUE(buffer.Resize(6, 0));
    EXPECT_NE(buffer.Data(), memory);
    EXPECT_TRUE(buffer.GetBlock()->IsOwned());
    EXPECT_EQ(ToBytes(buffer), (std::vector<uint8_t>{9, 8, 7, 6, 0, 0}));
    EXPECT_EQ(memory[0], 9);

    ASSERT_TRUE(buffer.AttachMemory(nullptr, 10));
    EXPECT_EQ(buffer.GetBlock(), nullptr);
    EXPECT_EQ(buffer.Size(), 0u);

    // InitExternal wraps the first 2 bytes of the same array again.
    ASSERT_TRUE(buffer.InitExternal(memory, 2));
    EXPECT_EQ(ToBytes(buffer), (std::vector<uint8_t>{9, 8}));
}

TEST(CBuffer, ResetToNewBlockGivesAFreshEmptyOwnedWritableBlock)
{
    uint8_t memory[4] = {};
    CBuffer buffer;
    EXPECT_TRUE(buffer.AttachMemory(memory, sizeof memory));
    // other keeps the attached block, so after the reset it is that block's only holder.
    CBuffer other = buffer;
    ASSERT_TRUE(buffer.ResetToNewBlock());
    ASSERT_NE(buffer.GetBlock(), nullptr);
    EXPECT_NE(buffer.GetBlock(), other.GetBlock());
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Offset(), 0u);
    // The new block starts with capacity 0, so nothing is allocated until the buffer grows.
    EXPECT_EQ(buffer.GetBlock()->Capacity(), 0u);
    EXPECT_TRUE(buffer.GetBlock()->IsOwned());
    EXPECT_TRUE(buffer.IsWritable());
    EXPECT_EQ(other.GetBlock()->RefCount(), 1u);
}

TEST(CBuffer, ResizeFlags)
{
    CBuffer exact;
    ASSERT_TRUE(exact.Resize(100, 0));
    EXPECT_EQ(exact.GetBlock()->Capacity(), 100u);
    // Without kResizeAllowShrink, a smaller n succeeds but keeps the size at 100.
    EXPECT_TRUE(exact.Resize(40, 0)); // no shrink without the flag
    EXPECT_EQ(exact.Size(), 100u);
    // Shrinking changes only the size; the capacity stays at 100.
    EXPECT_TRUE(exact.Resize(40, CBuffer::kResizeAllowShrink));
    EXPECT_EQ(exact.Size(), 40u);
    EXPECT_EQ(exact.GetBlock()->Capacity(), 100u);

    CBuffer ruled;
    // kResizeCapacityRule applies BufferCapacityFor, so 100 becomes 128.
    ASSERT_TRUE(ruled.Resize(100, CBuffer::kResizeCapacityRule));
    EXPECT_EQ(ruled.GetBlock()->Capacity(), 128u);

    // The capacity is measured from the block's start: a view at offset 10
    // needs offset + n.
    const uint8_t bytes[20] = {};
    CBuffer base(bytes, sizeof bytes);
    CBuffer view = base.Slice(10, 5);
    // With offset 10 and n 30, the block needs 10 + 30 = 40, and base sees the same grown block.
    ASSERT_TRUE(view.Resize(30, 0));
    EXPECT_EQ(view.GetBlock()->Capacity(), 40u);
    EXPECT_EQ(base.GetBlock(), view.GetBlock()); // the shared block grew

    // kResizeReadOnly with n 0 marks the buffer read-only and leaves its size at 100.
    ASSERT_TRUE(ruled.Resize(0, CBuffer::kResizeReadOnly));
    EXPECT_FALSE(ruled.IsWritable());
    EXPECT_EQ(ruled.Size(), 100u);

    CBuffer huge = base.Slice(10, 0);
    // 10 + 0xFFFFFFFF overflows uint32_t, so Resize fails and the size stays 0.
    EXPECT_FALSE(huge.Resize(0xFFFFFFFF, 0)); // offset + n does not fit
    EXPECT_EQ(huge.Size(), 0u);
}

TEST(CBufferConcurrency, CopiesOnManyThreadsKeepTheCountExact)
{
    CBuffer shared;
    EXPECT_TRUE(shared.Grow(64));
    CBufferBlock* block = shared.GetBlock();
    std::vector<std::thread> threads;
    // Four threads each make 20000 copies and slices. If any increment or decrement were lost, the
    // count would not return to 1 after the joins.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                CBuffer copy = shared;
                CBuffer view = copy.Slice(1, 2);
                (void)view;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(block->RefCount(), 1u);

    // The last holder may be on another thread; the block is freed there.
    CBuffer handed = shared;
    // Once shared is reset, the moved capture is the last holder, so the block is released on the
    // spawned thread.
    shared = CBuffer();
    std::thread([buffer = std::move(handed)]() mutable { buffer = CBuffer(); }).join();
}

} // namespace
