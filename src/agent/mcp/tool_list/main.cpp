// Build step: writes the MCP tool list, as mcp_write_tool_list() gives it from the agent API
// description, into a C++ source that defines mcp_list_tools(), so the program answers `tools/list`
// without building the list again at every start.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "src/agent/mcp/tools.hpp"

namespace ombrix::agent::mcp {

// This program writes the list; it serves no session, so it needs none here.
std::string_view mcp_list_tools() { return {}; }

}  // namespace ombrix::agent::mcp

namespace {

// The bytes as C++ string literal pieces of at most 120 bytes. Octal escapes have a fixed width, so a
// following digit can never be taken into the escape.
std::string cpp_literal(std::string_view data) {
    std::string out;
    for (std::size_t start = 0; start < data.size(); start += 120) {
        out += '"';
        for (unsigned char c : data.substr(start, 120)) {
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\%03o", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += "\"\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: ombrix_write_tool_list CPP_OUTPUT\n", stderr);
        return 2;
    }
    std::string list = ombrix::agent::mcp::mcp_write_tool_list();
    std::ofstream out(argv[1], std::ios::binary);
    out << "// Written by src/agent/mcp/tool_list/main.cpp; do not edit.\n"
        << "#include \"src/agent/mcp/tools.hpp\"\n\n"
        << "namespace ombrix::agent::mcp {\nnamespace {\nconstexpr char kList[] =\n"
        << cpp_literal(list) << ";\n}  // namespace\n\n"
        << "std::string_view mcp_list_tools() { return {kList, sizeof kList - 1}; }\n\n"
        << "}  // namespace ombrix::agent::mcp\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "couldn't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
