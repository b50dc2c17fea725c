// The scan's writer thread: rows handed over reach the files in order,
// exactly as the held scan would have them, and rows it could not take are
// counted, never lost silently or written twice.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "image/png.hpp"
#include "scan/queue.hpp"
#include "scan/writer.hpp"
#include "temp_dir.hpp"

using namespace vm3d;

namespace {

using ScanQueueTest = TempDir;

// Frame f's row: every position tells the frame apart (f + 1 + x / 64).
void fillRow(ScanRow& row, int frame) {
    for (size_t x = 0; x < row.profile.size(); ++x) {
        row.profile[x] = static_cast<float>(frame + 1) + static_cast<float>(x) / 64.0f;
        row.width[x] = 1.5f;
        row.quality[x] = static_cast<float>(1 + x % 200);
        row.linescan[x] = static_cast<int16_t>(frame % 4096);
    }
}

}  // namespace

TEST_F(ScanQueueTest, WaitingRowsReachTheFilesInOrder) {
    constexpr int kColumns = 37, kFrames = 500;
    ScanData held(kColumns, true);
    {
        ScanWriter writer(dir_, kColumns, true, {});
        ScanQueue queue(writer, ScanQueue::WhenFull::Wait, 3);
        for (int f = 0; f < kFrames; ++f) {
            ScanRow* row = queue.freeRow();
            ASSERT_NE(row, nullptr);
            fillRow(*row, f);
            held.addFrame(row->profile.data(), row->width.data(), row->quality.data(), row->linescan.data());
            queue.submit(row);
        }
        queue.finish();
        EXPECT_EQ(queue.dropped(), 0u);
        writer.finish();
    }
    EXPECT_EQ(readPng(path("range.png")).samples, rangeImage(held).samples);
}

// Rows the writer has not freed yet cannot be filled: the frame is dropped
// and counted, and each written row is one handed over, once, in order.
TEST_F(ScanQueueTest, RowsThatFindNoRoomAreCounted) {
    constexpr int kColumns = 2048, kFrames = 3000;
    std::vector<int> handedOver;
    uint64_t dropped = 0;
    {
        ScanWriter writer(dir_, kColumns, true, {});
        ScanQueue queue(writer, ScanQueue::WhenFull::Drop, 2);
        for (int f = 0; f < kFrames; ++f) {
            if (ScanRow* row = queue.freeRow()) {
                fillRow(*row, f);
                queue.submit(row);
                handedOver.push_back(f);
            }
        }
        queue.finish();
        dropped = queue.dropped();
        writer.finish();
        EXPECT_EQ(writer.frames(), static_cast<int>(handedOver.size()));
    }
    EXPECT_EQ(dropped + handedOver.size(), static_cast<size_t>(kFrames));
    const Image range = readPng(path("range.png"));
    ASSERT_EQ(range.height, static_cast<int>(handedOver.size()));
    for (size_t i = 0; i < handedOver.size(); ++i)
        ASSERT_EQ(range.at(0, static_cast<int>(i)), (handedOver[i] + 1) * 64) << "row " << i;
}
