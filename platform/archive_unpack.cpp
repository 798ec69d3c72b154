#include "platform/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>
#include <vector>

namespace lumedrix {

namespace {

    namespace fs = std::filesystem;

    using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
    using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

    std::vector<std::string_view> components(std::string_view path)
    {
        std::vector<std::string_view> parts;
        while (!path.empty()) {
            auto const at = path.find('/');
            auto const part = path.substr(0, at);
            if (!part.empty() && part != ".")
                parts.push_back(part);
            if (at == std::string_view::npos)
                break;
            path.remove_prefix(at + 1);
        }
        return parts;
    }

    // A path inside the archive: relative and without "..". Answers its components.
    std::expected<std::vector<std::string_view>, std::string> entry_path(std::string_view path)
    {
        if (path.empty())
            return std::unexpected("an entry has no name");
        if (path.front() == '/')
            return std::unexpected("\"" + std::string(path) + "\" is an absolute path");
        auto parts = components(path);
        for (auto const part : parts)
            if (part == "..")
                return std::unexpected("\"" + std::string(path) + "\" climbs out with \"..\"");
        return parts;
    }

    // A symbolic link's target, resolved lexically from the link's own folder, must stay in the tree.
    bool link_stays_inside(std::vector<std::string_view> const& link, std::string_view target)
    {
        if (target.empty() || target.front() == '/')
            return false;
        auto depth = static_cast<std::ptrdiff_t>(link.size()) - 1;
        for (auto const part : components(target)) {
            depth += part == ".." ? -1 : 1;
            if (depth < 0)
                return false;
        }
        return true;
    }

    bool is_within(fs::path const& path, fs::path const& root)
    {
        auto const [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        return root_end == root.end();
    }

    // Links are checked once more on disk, where a chain of links is resolved as the system will.
    std::expected<void, std::string> check_links_on_disk(fs::path const& root)
    {
        std::error_code error;
        auto const real_root = fs::canonical(root, error);
        if (error)
            return std::unexpected("the unpacked folder cannot be read: " + error.message());
        for (fs::recursive_directory_iterator it(real_root, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_symlink())
                continue;
            auto const resolved = fs::weakly_canonical(it->path(), error);
            if (error || !is_within(resolved, real_root))
                return std::unexpected("the link \"" + fs::relative(it->path(), real_root).string()
                    + "\" leads out of the tree");
        }
        if (error)
            return std::unexpected("the unpacked folder cannot be read: " + error.message());
        return {};
    }

    std::string reason(archive* a, char const* fallback)
    {
        char const* text = archive_error_string(a);
        return text ? std::string(text) : std::string(fallback);
    }

} // namespace

std::expected<void, std::string> unpack_archive(
    fs::path const& archive_path, fs::path const& destination, UnpackLimits limits, std::stop_token stop)
{
    auto const refuse = [](std::string const& why) { return std::unexpected("The update archive was refused: " + why); };

    Reader reader(archive_read_new(), &archive_read_free);
    Writer writer(archive_write_disk_new(), &archive_write_free);
    if (!reader || !writer)
        return std::unexpected("The update archive could not be opened: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Never follow a link that is already on disk, never accept "..": libarchive's own guards, behind ours.
    // Paths are made absolute below, under `destination`, after the checks that refuse absolute entries.
    archive_write_disk_set_options(writer.get(),
        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return refuse("it is damaged or incomplete (" + reason(reader.get(), "unreadable") + ")");

    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    archive_entry* entry = nullptr;
    while (true) {
        if (stop.stop_requested())
            return std::unexpected("The update was stopped before it was unpacked");
        auto const status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return refuse("it is damaged or incomplete (" + reason(reader.get(), "unreadable header") + ")");
        if (++entries > limits.max_entries)
            return refuse("it has more than " + std::to_string(limits.max_entries) + " entries");

        char const* raw_name = archive_entry_pathname(entry);
        std::string const name = raw_name ? raw_name : "";
        auto const parts = entry_path(name);
        if (!parts)
            return refuse(parts.error());

        auto const type = archive_entry_filetype(entry);
        // "./", as tar writes for the top of the tree: that is the destination itself.
        if (parts->empty()) {
            if (type != AE_IFDIR)
                return refuse("\"" + name + "\" names no file");
            continue;
        }
        if (char const* hardlink = archive_entry_hardlink(entry)) {
            auto const target = entry_path(hardlink);
            if (!target)
                return refuse("the hard link \"" + name + "\" points at " + target.error());
            archive_entry_set_hardlink(entry, (destination / hardlink).c_str());
        } else if (type == AE_IFLNK) {
            char const* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target))
                return refuse("the link \"" + name + "\" leads out of the tree");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return refuse("\"" + name + "\" is a device, FIFO or socket, not a file or folder");
        }

        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            total += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (total > limits.max_total_bytes)
                return refuse("it unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes");
        }
        // Plain permissions only: no set-user-id, set-group-id or sticky bits from a download.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_pathname(entry, (destination / name).c_str());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return refuse("\"" + name + "\" could not be written (" + reason(writer.get(), "write failed") + ")");
        if (type == AE_IFREG && !archive_entry_hardlink(entry)) {
            void const* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                if (stop.stop_requested())
                    return std::unexpected("The update was stopped before it was unpacked");
                auto const read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read != ARCHIVE_OK)
                    return refuse("it is damaged or incomplete (" + reason(reader.get(), "unreadable data") + ")");
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return refuse("\"" + name + "\" could not be written (" + reason(writer.get(), "write failed") + ")");
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return refuse("\"" + name + "\" could not be written (" + reason(writer.get(), "write failed") + ")");
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return refuse("the unpacked files could not be finished (" + reason(writer.get(), "write failed") + ")");
    if (auto const links = check_links_on_disk(destination); !links)
        return refuse(links.error());
    return {};
}

} // namespace lumedrix
