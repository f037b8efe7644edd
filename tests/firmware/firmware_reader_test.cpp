// The firmware images: which file each program location gets, when there is none, and reading
// them in slices up to and past their end.
#include "tessaryn/firmware/firmware_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/firmware_resources.h"

namespace tessaryn {
namespace {

using test_support::firmwareImage;
using test_support::FirmwareResources;

class FirmwareReaderTest : public ::testing::Test {
 protected:
  FirmwareResources resources_;
};

TEST_F(FirmwareReaderTest, Location1HasItsOwnImageAndEveryOtherLocationTheLocation2One) {
  resources_.writeImage(ProgramLocation::location1, firmwareImage(100));
  resources_.writeImage(ProgramLocation::location2, firmwareImage(200));
  const std::vector<std::tuple<ProgramLocation, std::string, std::uint64_t>> cases = {
      {ProgramLocation::location1, "FW_Ver_02_05_04_iOS_location1", 100},
      {ProgramLocation::location2, "FW_Ver_02_05_04_iOS_location2", 200},
      {ProgramLocation::bootLoader, "FW_Ver_02_05_04_iOS_location2", 200},
      {ProgramLocation::unknown, "FW_Ver_02_05_04_iOS_location2", 200},
  };
  for (const auto& [location, name, length] : cases) {
    EXPECT_EQ(FirmwareReader::latestFirmware(location), name) << caseName(location);
    FirmwareReader reader(location);
    EXPECT_EQ(reader.type(), "bin");
    EXPECT_EQ(reader.totalLength(), length) << caseName(location);
  }
  EXPECT_EQ(FirmwareReader::LatestFirmwareVersionNumber, "02.05.04");
}

TEST_F(FirmwareReaderTest, NoImageWithoutACaseOfAKnownBoardOrWithoutTheFile) {
  resources_.writeImages(firmwareImage(64));
  const std::vector<std::pair<std::optional<int>, const char*>> cases = {
      {std::nullopt, "no case connected"},
      {0, "board type unknown"},
  };
  for (const auto& [revision, what] : cases) {
    FirmwareResources::connectCase(revision);
    for (auto location : {ProgramLocation::location1, ProgramLocation::location2}) {
      EXPECT_EQ(FirmwareReader::latestFirmware(location), std::nullopt) << what;
      FirmwareReader reader(location);
      EXPECT_FALSE(reader.hasImage()) << what;
      EXPECT_EQ(reader.totalLength(), 0u);
      EXPECT_FALSE(reader.hasNextBytes());
      EXPECT_EQ(reader.readData(0, 32), std::nullopt);
    }
  }

  FirmwareResources::connectCase(2);
  std::filesystem::remove(resources_.folder() / std::string(kLocation1FirmwareImage));
  FirmwareReader missing(ProgramLocation::location1);
  EXPECT_FALSE(missing.hasImage());
  EXPECT_EQ(missing.readData(0, 32), std::nullopt);

  // A folder by the image's name is no image either.
  std::filesystem::create_directory(resources_.folder() / std::string(kLocation1FirmwareImage));
  EXPECT_FALSE(FirmwareReader(ProgramLocation::location1).hasImage());
}

TEST_F(FirmwareReaderTest, ReadsSlicesUpToTheEndAndStartsAgainAfterAReset) {
  constexpr std::int64_t kSize = 70;
  const auto image = firmwareImage(kSize);
  resources_.writeImage(ProgramLocation::location1, image);
  FirmwareReader reader(ProgramLocation::location1);
  ASSERT_EQ(reader.totalLength(), static_cast<std::uint64_t>(kSize));
  EXPECT_TRUE(reader.hasNextBytes());

  EXPECT_EQ(reader.readData(32, 32), Bytes(image.begin() + 32, image.begin() + 64));
  EXPECT_TRUE(reader.hasNextBytes());
  const auto tail = reader.readData(kSize - 10, 32);
  EXPECT_EQ(tail, Bytes(image.end() - 10, image.end()));
  EXPECT_FALSE(reader.hasNextBytes());
  // At the end: an empty result, not nothing.
  EXPECT_EQ(reader.readData(kSize, 32), Bytes{});
  EXPECT_EQ(reader.readData(kSize + 100, 32), Bytes{});
  EXPECT_FALSE(reader.hasNextBytes());

  reader.resetFileHandler();
  EXPECT_TRUE(reader.hasNextBytes());
  EXPECT_EQ(reader.readData(0, 4), Bytes(image.begin(), image.begin() + 4));
  EXPECT_EQ(reader.readData(-1, 4), std::nullopt);
  EXPECT_EQ(reader.readData(0, -4), std::nullopt);
}

// Front to back is the usual order, and the reader keeps its stream where the last block ended;
// any other order must still read from the offset asked for.
TEST_F(FirmwareReaderTest, ReadsInAnyOrderGiveTheBytesAtTheirOffsets) {
  // Larger than the stream's buffer, so that reads cross its refills.
  constexpr std::int64_t kSize = 20'000;
  const auto image = firmwareImage(kSize);
  resources_.writeImage(ProgramLocation::location1, image);
  FirmwareReader reader(ProgramLocation::location1);
  const auto slice = [&](std::int64_t offset, std::int64_t size) {
    const auto end = std::min(offset + size, kSize);
    return Bytes(image.begin() + offset, image.begin() + end);
  };
  struct Read {
    std::int64_t offset, size;
  };
  std::vector<Read> reads;
  for (std::int64_t offset = 0; offset < 9'000; offset += 32) reads.push_back({offset, 32});
  reads.insert(reads.end(), {{100, 16},         // back
                             {116, 16},         // on from there
                             {8'000, 300},      // ahead, across a refill
                             {kSize - 5, 32},   // short at the end
                             {kSize, 32},       // at the end: nothing
                             {kSize - 5, 5},    // the same start again after the end
                             {0, 64}});
  for (const auto& read : reads) {
    SCOPED_TRACE(read.offset);
    EXPECT_EQ(reader.readData(read.offset, read.size), slice(read.offset, read.size));
  }
  reader.resetFileHandler();
  EXPECT_EQ(reader.readData(64, 8), slice(64, 8));
}

TEST_F(FirmwareReaderTest, AnEmptyImageHasNothingToRead) {
  resources_.writeImage(ProgramLocation::location2, {});
  FirmwareReader reader(ProgramLocation::location2);
  EXPECT_TRUE(reader.hasImage());
  EXPECT_EQ(reader.totalLength(), 0u);
  EXPECT_FALSE(reader.hasNextBytes());
  EXPECT_EQ(reader.readData(0, 32), Bytes{});
}

}  // namespace
}  // namespace tessaryn
