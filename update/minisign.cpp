#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace lumedrix {

namespace {

    constexpr std::string_view untrusted_prefix = "untrusted comment: ";
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    // minisign keeps its lines short; anything longer is not one of its files.
    constexpr std::size_t max_line = 8192;

    bool sodium_ready()
    {
        static bool const ready = sodium_init() >= 0;
        return ready;
    }

    std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text)
    {
        std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
        std::size_t length = 0;
        char const* end = nullptr;
        if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                sodium_base64_VARIANT_ORIGINAL)
                != 0
            || end != text.data() + text.size())
            return std::nullopt;
        bytes.resize(length);
        return bytes;
    }

    // Splits into lines (LF or CRLF); a final line break is optional.
    std::vector<std::string_view> lines_of(std::string_view text)
    {
        std::vector<std::string_view> lines;
        while (!text.empty()) {
            auto const at = text.find('\n');
            auto line = text.substr(0, at);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            lines.push_back(line);
            if (at == std::string_view::npos)
                break;
            text.remove_prefix(at + 1);
        }
        return lines;
    }

    template<std::size_t N>
    void copy_into(std::array<std::uint8_t, N>& out, std::vector<std::uint8_t> const& bytes, std::size_t offset)
    {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    }

} // namespace

std::expected<MinisignKey, std::string> parse_minisign_key_file(std::string_view file_text)
{
    auto const lines = lines_of(file_text);
    if (lines.empty() || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected("The update key does not start with an untrusted comment line");
    if (lines.size() < 2 || lines[1].empty())
        return std::unexpected("The update key has no key line");
    if (lines.size() > 2)
        return std::unexpected("The update key has more than a comment line and a key line");
    auto const bytes = decode_base64(lines[1]);
    if (!bytes)
        return std::unexpected("The update key's key line is not Base64");
    if (bytes->size() != 42)
        return std::unexpected("The update key's key line has " + std::to_string(bytes->size())
            + " bytes instead of 42");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return std::unexpected("The update key is not an Ed25519 minisign key");
    MinisignKey key;
    copy_into(key.key_id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

std::expected<MinisignKey, std::string> parse_minisign_key_base64(std::string_view base64_of_file)
{
    if (base64_of_file.empty())
        return std::unexpected("No update key is configured");
    if (base64_of_file.size() > max_line)
        return std::unexpected("The update key is too long to be a minisign key");
    auto const bytes = decode_base64(base64_of_file);
    if (!bytes)
        return std::unexpected("The update key is not Base64");
    return parse_minisign_key_file(std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()));
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text)
{
    auto const lines = lines_of(file_text);
    if (lines.size() != 4)
        return std::unexpected("The update's signature does not have the four lines of a minisign signature");
    for (auto const line : lines)
        if (line.size() > max_line)
            return std::unexpected("The update's signature has a line that is too long");
    if (!lines[0].starts_with(untrusted_prefix))
        return std::unexpected("The update's signature does not start with an untrusted comment line");
    if (!lines[2].starts_with(trusted_prefix))
        return std::unexpected("The update's signature has no trusted comment");
    auto const sig = decode_base64(lines[1]);
    if (!sig)
        return std::unexpected("The update's signature line is not Base64");
    if (sig->size() != 74)
        return std::unexpected("The update's signature line has " + std::to_string(sig->size())
            + " bytes instead of 74");
    auto const global = decode_base64(lines[3]);
    if (!global)
        return std::unexpected("The update's global signature is not Base64");
    if (global->size() != 64)
        return std::unexpected("The update's global signature has " + std::to_string(global->size())
            + " bytes instead of 64");
    MinisignSignature signature;
    copy_into(signature.algorithm, *sig, 0);
    copy_into(signature.key_id, *sig, 2);
    copy_into(signature.signature, *sig, 10);
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

std::expected<std::string, std::string> verify_signature_header(MinisignSignature const& signature, MinisignKey const& key)
{
    if (!sodium_ready())
        return std::unexpected("The cryptography library could not be initialised");
    if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd')
        return std::unexpected("The update has a legacy minisign signature, which is not accepted");
    if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D')
        return std::unexpected("The update's signature uses an unknown algorithm");
    if (signature.key_id != key.key_id)
        return std::unexpected("The update is signed with another key than this application trusts");
    std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
    signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(
            signature.global_signature.data(), signed_part.data(), signed_part.size(), key.key.data())
        != 0)
        return std::unexpected("The update's trusted comment does not match its signature");
    return signature.trusted_comment;
}

std::expected<void, std::string> verify_file_hash(
    MinisignSignature const& signature, MinisignKey const& key, Blake2b512 const& file_hash)
{
    if (!sodium_ready())
        return std::unexpected("The cryptography library could not be initialised");
    if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(), key.key.data()) != 0)
        return std::unexpected("The downloaded update does not match its signature (damaged or incomplete download)");
    return {};
}

std::expected<Blake2b512, std::string> hash_file(std::filesystem::path const& file, std::stop_token stop)
{
    if (!sodium_ready())
        return std::unexpected("The cryptography library could not be initialised");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!in)
        return std::unexpected("The downloaded update could not be read");
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(1 << 16);
    while (auto const n = std::fread(buffer.data(), 1, buffer.size(), in.get())) {
        if (stop.stop_requested())
            return std::unexpected("The update was stopped before it was verified");
        crypto_generichash_update(&state, buffer.data(), n);
    }
    if (std::ferror(in.get()))
        return std::unexpected("The downloaded update could not be read");
    Blake2b512 hash;
    crypto_generichash_final(&state, hash.data(), hash.size());
    return hash;
}

std::string release_trusted_comment(std::string_view version, std::string_view platform)
{
    return "lumedrix-update version=" + std::string(version) + " platform=" + std::string(platform);
}

std::expected<void, std::string> verify_release(std::string_view signature_text, MinisignKey const& key,
    std::filesystem::path const& file, std::string_view version, std::string_view platform, std::stop_token stop)
{
    auto const signature = parse_minisign_signature(signature_text);
    if (!signature)
        return std::unexpected(signature.error());
    auto const comment = verify_signature_header(*signature, key);
    if (!comment)
        return std::unexpected(comment.error());
    // The comment is signed: it binds the file to one version and platform, so an old, genuinely signed
    // release cannot be passed off as a newer one.
    if (*comment != release_trusted_comment(version, platform))
        return std::unexpected("The update's signature is for \"" + *comment + "\", not version " + std::string(version)
            + " for " + std::string(platform));
    auto const hash = hash_file(file, stop);
    if (!hash)
        return std::unexpected(hash.error());
    return verify_file_hash(*signature, key, *hash);
}

} // namespace lumedrix
