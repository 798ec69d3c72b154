// Writes the native command table's names, in table order, as one JSON array to the file named by its
// argument. The UI's contract test reads it, so the page's list of names cannot drift from the table.
#include "commands/command_table.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.json\n", argv[0]);
        return 2;
    }
    lumedrix::Json names = lumedrix::Json::array();
    for (auto const& spec : lumedrix::build_command_table().specs)
        names.push_back(std::string(spec.name));
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << names.dump(2) << '\n';
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
