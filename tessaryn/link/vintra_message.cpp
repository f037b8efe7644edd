// Construction of case-protocol messages and the one coupling between their fields.
#include "tessaryn/link/vintra_message.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define TESSARYN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARYN_ASAN 1
#endif
#endif
#ifdef TESSARYN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tessaryn {

VintraMessage::VintraMessage(OPCode opCode, std::optional<Bytes> data,
                             tessaryn::platform::TimeInterval timeout)
    : type(MessageType::request), opCode(opCode), timeout(timeout), data_(std::move(data)) {}

VintraMessage::VintraMessage(OPCode opCode, std::shared_ptr<const EndCapMessage> endCapMessage,
                             tessaryn::platform::TimeInterval timeout)
    : type(MessageType::request),
      opCode(opCode),
      timeout(timeout),
      endCapMessage(std::move(endCapMessage)) {}

VintraMessage::VintraMessage(MessageType type, OPCode opCode, std::optional<ErrorCode> errorCode,
                             std::optional<Bytes> data)
    : type(type), opCode(opCode), errorCode(errorCode), data_(std::move(data)) {}

namespace {

// A received message and its payload in one allocation: the parser makes one of these per
// frame, so the payload gets no buffer of its own until someone asks for data().
template <std::size_t Capacity>
class ReceivedMessage final : public VintraMessage {
 public:
  ReceivedMessage(MessageType type, OPCode opCode, ErrorCode errorCode, ByteSpan payload)
      : VintraMessage(type, opCode, errorCode, std::nullopt) {
    std::memcpy(bytes_.data(), payload.data(), payload.size());
    keepReceivedPayload(ByteSpan(bytes_.data(), payload.size()));
  }

 private:
  std::array<std::uint8_t, Capacity> bytes_;
};

// Frames are at most 260 bytes; most replies and notifications carry a few dozen.
constexpr std::size_t kSmallPayload = 16;
constexpr std::size_t kMediumPayload = 64;
constexpr std::size_t kLargestReceivedPayload = 0xFF;

// Each thread keeps a few freed blocks of each size for its next messages: the parser makes
// one per frame and the processing queue lets go of it soon after, on the same thread, so the
// general allocator is mostly spared. A block freed on another thread joins that thread's
// blocks; a thread keeps at most kKeptBlocks of a size and gives the rest back.
template <std::size_t Size>
class BlockCache {
 public:
  static void* take() {
    if (!gone_ && list_.count > 0) {
      void* block = list_.blocks[--list_.count];
      unpoison(block);
      return block;
    }
    return ::operator new(Size);
  }

  static void give(void* block) noexcept {
    if (!gone_ && list_.count < kKeptBlocks) {
      poison(block);
      list_.blocks[list_.count++] = block;
      return;
    }
    ::operator delete(block);
  }

 private:
  static constexpr std::size_t kKeptBlocks = 64;

  // A kept block is out of bounds for the address sanitizer until it is handed out again, so
  // that a message used after its last owner let go of it is still caught. (The blocks are
  // listed outside themselves, where the leak checker still sees them.)
  static void poison([[maybe_unused]] void* block) {
#ifdef TESSARYN_ASAN
    ASAN_POISON_MEMORY_REGION(block, Size);
#endif
  }
  static void unpoison([[maybe_unused]] void* block) {
#ifdef TESSARYN_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, Size);
#endif
  }

  struct List {
    std::array<void*, kKeptBlocks> blocks{};
    std::size_t count = 0;
    ~List() {
      // Messages freed after this, by other thread-locals of an ending thread, go straight
      // back to the general allocator.
      gone_ = true;
      while (count > 0) {
        void* block = blocks[--count];
        unpoison(block);
        ::operator delete(block);
      }
    }
  };

  static thread_local List list_;
  // Trivially destructible, so still readable once list_ is gone.
  static thread_local bool gone_;
};

// Destroyed when its own thread ends, the only one that reads it (gone_ says so after).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
template <std::size_t Size>
thread_local typename BlockCache<Size>::List BlockCache<Size>::list_;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
template <std::size_t Size>
thread_local bool BlockCache<Size>::gone_ = false;

// Gives shared messages' blocks (the message with its control block) from the cache of
// their size; allocate_shared asks for one block at a time.
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate([[maybe_unused]] std::size_t n) {
    assert(n == 1);
    return static_cast<T*>(BlockCache<sizeof(T)>::take());
  }
  void deallocate(T* block, std::size_t /*n*/) noexcept { BlockCache<sizeof(T)>::give(block); }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T, class... Args>
std::shared_ptr<VintraMessage> makeRecycled(Args&&... args) {
  return std::allocate_shared<T>(RecyclingAllocator<T>{}, std::forward<Args>(args)...);
}

}  // namespace

std::shared_ptr<VintraMessage> VintraMessage::received(MessageType type, OPCode opCode,
                                                       ErrorCode errorCode, ByteSpan payload) {
  if (payload.empty()) {
    return makeRecycled<VintraMessage>(type, opCode, errorCode, std::nullopt);
  }
  if (payload.size() <= kSmallPayload) {
    return makeRecycled<ReceivedMessage<kSmallPayload>>(type, opCode, errorCode, payload);
  }
  if (payload.size() <= kMediumPayload) {
    return makeRecycled<ReceivedMessage<kMediumPayload>>(type, opCode, errorCode, payload);
  }
  if (payload.size() <= kLargestReceivedPayload) {
    return makeRecycled<ReceivedMessage<kLargestReceivedPayload>>(type, opCode, errorCode, payload);
  }
  return std::make_shared<VintraMessage>(type, opCode, errorCode,
                                         Bytes(payload.begin(), payload.end()));
}

VintraMessage::VintraMessage(const VintraMessage& other)
    : type(other.type),
      opCode(other.opCode),
      errorCode(other.errorCode),
      timeout(other.timeout),
      endCapMessage(other.endCapMessage),
      dataCount_(other.dataCount_),
      data_(other.data()) {}

VintraMessage& VintraMessage::operator=(const VintraMessage& other) {
  if (this == &other) return *this;
  type = other.type;
  opCode = other.opCode;
  errorCode = other.errorCode;
  timeout = other.timeout;
  endCapMessage = other.endCapMessage;
  dataCount_ = other.dataCount_;
  data_ = other.data();
  received_ = {};
  return *this;
}

const std::optional<Bytes>& VintraMessage::data() const {
  if (!received_.empty()) {
    std::call_once(copied_, [this] { data_.emplace(received_.begin(), received_.end()); });
  }
  return data_;
}

ByteSpan VintraMessage::payload() const {
  if (!received_.empty()) return received_;
  return data_ ? ByteSpan(*data_) : ByteSpan();
}

void VintraMessage::setData(std::optional<Bytes> data) {
  dataCount_ = data ? static_cast<std::int64_t>(data->size()) : 0;
  received_ = {};
  data_ = std::move(data);
}

}  // namespace tessaryn
#undef TESSARYN_ASAN
