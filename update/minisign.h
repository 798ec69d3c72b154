#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace lumedrix {

// minisign's formats, read with libsodium. A public-key file is an untrusted comment line and a key line
// (Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key). A signature file is an untrusted comment
// line, the signature line (Base64 of the algorithm, the key id and the 64-byte signature), the trusted
// comment line and the global signature (Base64, 64 bytes, over the signature and the trusted comment).
struct MinisignKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

struct MinisignSignature {
    std::array<std::uint8_t, 2> algorithm {};
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

using Blake2b512 = std::array<std::uint8_t, 64>;

// The compiled-in form: standard Base64 of the whole public-key file.
std::expected<MinisignKey, std::string> parse_minisign_key_base64(std::string_view base64_of_file);
std::expected<MinisignKey, std::string> parse_minisign_key_file(std::string_view file_text);
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

// Checks everything but the file: the prehashed algorithm "ED" only, the key id, and the global signature
// over the trusted comment. Answers the trusted comment.
std::expected<std::string, std::string> verify_signature_header(MinisignSignature const& signature, MinisignKey const& key);

// Checks the file's BLAKE2b-512 against the signature (after verify_signature_header).
std::expected<void, std::string> verify_file_hash(
    MinisignSignature const& signature, MinisignKey const& key, Blake2b512 const& file_hash);

// Streams the file through BLAKE2b-512; a stop request ends it between two blocks, as a failure.
std::expected<Blake2b512, std::string> hash_file(std::filesystem::path const& file, std::stop_token stop = {});

// The trusted comment that a release is signed with, naming what it is:
//   "lumedrix-update version=<version> platform=<platform>"
std::string release_trusted_comment(std::string_view version, std::string_view platform);

// The whole check of a downloaded release: header, trusted comment naming `version` and `platform`, file.
std::expected<void, std::string> verify_release(std::string_view signature_text, MinisignKey const& key,
    std::filesystem::path const& file, std::string_view version, std::string_view platform, std::stop_token stop = {});

} // namespace lumedrix
