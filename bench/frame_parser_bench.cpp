// Throughput of the case-frame parser over a received stream of mixed frames: short replies,
// sensor notifications, end-cap data and the occasional full 260-byte frame, cut one by one
// from the front of the buffer as the session reader does, next to copying the same frames out
// one by one. The parser's goals: under 20 ns per frame, and within 4 times the copy; read the
// medians over --benchmark_repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "tessaryn/link/log_print.h"
#include "tessaryn/link/message_builder.h"
#include "tessaryn/link/op_code.h"
#include "tessaryn/platform/clock.h"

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

// The least any reader of the stream does: each frame copied out on its own, found by its count
// byte as the parser finds it. The parser's goal is within 4 times this.
std::size_t copyFramesOneByOne(const Bytes& stream) {
  std::uint8_t frame[MessageBuilder::maxResponseFrameSize];
  std::size_t position = 0;
  std::size_t copied = 0;
  while (position + MessageBuilder::responseHeaderSize <= stream.size()) {
    const std::size_t length = MessageBuilder::responseHeaderSize + stream[position + 4];
    if (position + length > stream.size()) break;
    std::memcpy(frame, stream.data() + position, length);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
    position += length;
    ++copied;
  }
  return copied;
}

// Every frame of the stream through the parser; the count parsed.
std::size_t parseFrames(const Bytes& stream) {
  tessaryn::ByteSpan rest(stream);
  std::size_t parsed = 0;
  while (!rest.empty()) {
    const auto frame = MessageBuilder::getMessage(rest);
    if (frame.status != tessaryn::ParsedFrame::Status::message) break;
    benchmark::DoNotOptimize(frame.message.get());
    rest = rest.subspan(frame.bytesUsed);
    ++parsed;
  }
  return parsed;
}

void countFrames(benchmark::State& state, const Bytes& stream, std::size_t frameCount) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(stream.size()));
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(frameCount));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(iterations * static_cast<std::int64_t>(frameCount)),
                         benchmark::Counter::kIsRate);
}

void BM_CopyFramesOneByOne(benchmark::State& state) {
  std::size_t frameCount = 0;
  const Bytes stream = mixedStream(frameCount);
  for (auto _ : state) {
    if (copyFramesOneByOne(stream) != frameCount) state.SkipWithError("stream did not copy whole");
  }
  countFrames(state, stream, frameCount);
}
BENCHMARK(BM_CopyFramesOneByOne);

// Each iteration copies the frames one by one and then parses them, so that both see the same
// machine at the same moment; only the parse counts as the iteration's time, and the ratio
// compares the two totals.
void BM_ParseMixedFrameStream(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  tessaryn::printCategory = tessaryn::PrintCategory::none;
  std::size_t frameCount = 0;
  const Bytes stream = mixedStream(frameCount);
  std::chrono::duration<double> copy{0};
  std::chrono::duration<double> parse{0};
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::size_t copied = copyFramesOneByOne(stream);
    const auto middle = Clock::now();
    const std::size_t parsed = parseFrames(stream);
    const auto end = Clock::now();
    if (copied != frameCount || parsed != frameCount) {
      state.SkipWithError("stream did not parse whole");
      return;
    }
    copy += middle - start;
    parse += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  countFrames(state, stream, frameCount);
  const auto frames = static_cast<double>(state.iterations()) * static_cast<double>(frameCount);
  state.counters["ns_per_frame"] = parse.count() * 1e9 / frames;
  state.counters["copy_ns_per_frame"] = copy.count() * 1e9 / frames;
  state.counters["ratio_parse_to_copy_time"] = parse.count() / copy.count();
}
BENCHMARK(BM_ParseMixedFrameStream)->UseManualTime();

}  // namespace
