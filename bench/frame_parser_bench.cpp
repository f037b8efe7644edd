// Throughput of the case-frame parser over a received stream of mixed frames: short replies,
// sensor notifications, end-cap data and the occasional full 260-byte frame, cut one by one
// from the front of the buffer as the session reader does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "tessaryn/link/logger.h"
#include "tessaryn/link/message_builder.h"

namespace {

using tessaryn::Bytes;
using tessaryn::MessageBuilder;
using tessaryn::OPCode;

void appendFrame(Bytes& stream, std::uint8_t type, OPCode opCode, std::size_t payloadSize,
                 std::mt19937& random) {
  const auto code = tessaryn::rawValue(opCode);
  stream.push_back(type);
  stream.push_back(static_cast<std::uint8_t>(code));
  stream.push_back(static_cast<std::uint8_t>(code >> 8));
  stream.push_back(0x00);
  stream.push_back(static_cast<std::uint8_t>(payloadSize));
  for (std::size_t i = 0; i < payloadSize; ++i)
    stream.push_back(static_cast<std::uint8_t>(random()));
}

// About a thousand frames in a fixed mix.
Bytes mixedStream(std::size_t& frameCount) {
  std::mt19937 random(7);
  Bytes stream;
  frameCount = 0;
  for (int round = 0; round < 100; ++round) {
    appendFrame(stream, 0x01, OPCode::OPC_READ_CASE_SRL_NUM, 0, random);
    appendFrame(stream, 0x01, OPCode::OPC_CASE_BATT_STATUS, 7, random);
    appendFrame(stream, 0x02, OPCode::OPC_READ_ACCELEROMETER, 12, random);
    appendFrame(stream, 0x02, OPCode::OPC_READ_IMU_SENSOR_9D, 36, random);
    appendFrame(stream, 0x02, OPCode::OPC_READ_ENVIRONMENTAL_SENSORS, 20, random);
    appendFrame(stream, 0x02, OPCode::OPC_MOTION_EVENT, 1, random);
    appendFrame(stream, 0x02, OPCode::OPC_ENDCAP_A_DATA_OUT, 30, random);
    appendFrame(stream, 0x01, OPCode::OPC_GET_GPIO_STATES, 4, random);
    appendFrame(stream, 0x01, OPCode::OPC_READ_MMRY_ADDRESS_BLOCK, 32, random);
    frameCount += 9;
    if (round % 10 == 0) {
      appendFrame(stream, 0x02, OPCode::OPC_BACKCAP_A_USB_DATA_IN, 255, random);
      ++frameCount;
    }
  }
  return stream;
}

void BM_ParseMixedFrameStream(benchmark::State& state) {
  tessaryn::printCategory = tessaryn::PrintCategory::none;
  std::size_t frameCount = 0;
  const Bytes stream = mixedStream(frameCount);
  for (auto _ : state) {
    tessaryn::ByteSpan rest(stream);
    std::size_t parsed = 0;
    while (!rest.empty()) {
      const auto frame = MessageBuilder::getMessage(rest);
      if (frame.status != tessaryn::ParsedFrame::Status::message) break;
      benchmark::DoNotOptimize(frame.message.get());
      rest = rest.subspan(frame.bytesUsed);
      ++parsed;
    }
    if (parsed != frameCount) state.SkipWithError("stream did not parse whole");
  }
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(stream.size()));
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(frameCount));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(iterations * static_cast<std::int64_t>(frameCount)),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseMixedFrameStream);

}  // namespace
