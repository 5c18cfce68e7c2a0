// The command table: one row per command the interface may invoke. Each
// family adds its rows in its own section; includes go in the matching
// include section.
#include "main/dispatcher.hpp"

// -- includes: application shell --
#include "commands/shell.hpp"
// -- includes: accounts and sign-in --
// -- includes: workspace data --
// -- includes: vault and model settings --
// -- includes: tool servers --
// -- includes: interaction engine and magic operations --

namespace tandemix::dispatch {

namespace {
using enum Mode;
namespace c = ::tandemix::commands;

const CommandRow kCommands[] = {
    // -- rows: application shell --
    command<&c::get_environment>("get_environment", kSync),
    // -- rows: accounts and sign-in --
    // -- rows: workspace data --
    // -- rows: vault and model settings --
    // -- rows: tool servers --
    // -- rows: interaction engine and magic operations --
};
}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

}  // namespace tandemix::dispatch
