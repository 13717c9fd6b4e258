// Values taken one after another from the front of a fuzz input, for
// targets that build structured data from bytes. A plain stand-in for
// libFuzzer's FuzzedDataProvider, which ships with clang only, so the
// targets also build with g++ against the standalone driver. Once the bytes
// run out, every value is zero, false or empty.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}

  bool take_bool() { return (take_byte() & 1) != 0; }

  /// An unsigned integer of type T from the next sizeof(T) bytes (fewer when
  /// the input runs out), most significant first.
  template <typename T>
  T take_unsigned() {
    static_assert(std::is_unsigned_v<T>);
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && left_ > 0; ++i) {
      value = static_cast<T>((value << 8) | take_byte());
    }
    return value;
  }

  /// An integer in [low, high].
  int take_in_range(int low, int high) {
    const auto span = static_cast<std::uint32_t>(static_cast<std::int64_t>(high) - low) + 1;
    if (span == 0) return static_cast<int>(take_unsigned<std::uint32_t>());
    return static_cast<int>(low + static_cast<std::int64_t>(take_unsigned<std::uint32_t>() % span));
  }

  /// Up to `max_length` bytes: a length byte, then that many bytes (fewer
  /// when the input runs out).
  std::string take_string(std::size_t max_length) {
    const std::size_t wanted = std::min<std::size_t>(take_byte() % (max_length + 1), left_);
    std::string out(reinterpret_cast<const char*>(data_), wanted);
    data_ += wanted;
    left_ -= wanted;
    return out;
  }

 private:
  std::uint8_t take_byte() {
    if (left_ == 0) return 0;
    --left_;
    return *data_++;
  }

  const std::uint8_t* data_;
  std::size_t left_;
};
