/*
 * Runs check_reader on every libFuzzer input, read as a GatewayDatagram.
 */
#include "check_reader.hpp"
#include "models/gateway/datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_reader<models::gateway::GatewayDatagram>(data, size);
  return 0;
}
