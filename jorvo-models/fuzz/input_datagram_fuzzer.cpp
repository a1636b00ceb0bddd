/*
 * Runs check_reader on every libFuzzer input, read as an InputDatagram.
 */
#include "check_reader.hpp"
#include "models/zephane/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_reader<models::zephane::InputDatagram>(data, size);
  return 0;
}
