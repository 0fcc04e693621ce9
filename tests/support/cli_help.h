// The operator tool's help as its table of commands says it, for the tests
// that read the help back: the generic rows (a command and its arguments
// padded to 26 columns, " : ", the help, then the row's further lines), the
// product heading, then the product commands in the order given. Header
// only; include it where kes_cli is linked.
#ifndef KES_TESTS_CLI_HELP_H
#define KES_TESTS_CLI_HELP_H

#include "kes_cli.h"

#include <string>
#include <vector>

namespace testsupport
{

inline std::string help_line(const std::string &synopsis, const std::string &text)
{
    return " " + synopsis + std::string(synopsis.size() < 26 ? 26 - synopsis.size() : 0, ' ') +
           " : " + text + "\n";
}

// products: the product commands as "name" and help text pairs.
inline std::string
cli_help_from_table(const std::vector<std::pair<std::string, std::string>> &products)
{
    std::string out = "Generic commands:\n";
    for (unsigned i = 0; const cli_command_row_t *row = cli_command_row(i); i++) {
        if (row->kind == CLI_ROW_PRODUCT) continue;
        out += help_line(std::string(row->word) + " " + row->args, row->help);
        if (row->more) out += row->more;
    }
    out += "Product specific commands:\n";
    for (const auto &product : products)
        out += help_line(product.first, product.second);
    return out;
}

// The product commands as the tool registers them: the table's product rows.
inline std::vector<std::pair<std::string, std::string>> cli_table_products()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (unsigned i = 0; const cli_command_row_t *row = cli_command_row(i); i++)
        if (row->kind == CLI_ROW_PRODUCT)
            out.emplace_back(row->word,
                             std::string(row->word) + " " + row->args + ": " + row->help);
    return out;
}

} // namespace testsupport
#endif
