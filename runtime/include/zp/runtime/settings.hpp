#pragma once
// Deployment settings of the service: built-in production values, each
// overridable by a ZP_ environment variable (README.md lists them). Every
// accessor reads the environment at the call, so a test or the demo can point
// the host at loopback before it connects. Verification of TLS peers is never
// switched off; a test adds its own CA with ZP_EXTRA_CA_FILE instead.
#include <optional>
#include <string>

namespace zp::settings {

inline constexpr char kRestOriginVar[] = "ZP_REST_ORIGIN";
inline constexpr char kGatewayUrlVar[] = "ZP_GATEWAY_URL";
inline constexpr char kStunHostVar[] = "ZP_STUN_HOST";
inline constexpr char kPublicKeyPrefixVar[] = "ZP_PUBLIC_KEY_PREFIX";
inline constexpr char kSecretKeyPrefixVar[] = "ZP_SECRET_KEY_PREFIX";
inline constexpr char kExtraCaFileVar[] = "ZP_EXTRA_CA_FILE";

// Scheme and host (and port) of the REST API, no trailing slash. https, or
// http to a loopback host only (the REST client enforces that).
std::string rest_origin();

// The gateway's secure WebSocket URL, used when the host application names
// no gateway of its own.
std::string default_gateway_url();

// Host name of the service's STUN server; the port is always 3478.
std::string stun_host();
inline constexpr unsigned kStunPort = 3478;
// stun_host() + ":3478", the form the transport's builder takes.
std::string stun_server();

// The three-character prefix every public API key starts with.
std::string public_key_prefix();
// The two-character prefix of secret keys, which a host must never use.
std::string secret_key_prefix();

// A PEM file of CA certificates trusted in addition to the system's store
// (https and wss alike); nothing when unset or empty.
std::optional<std::string> extra_ca_file();

}  // namespace zp::settings
