#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "control/command.h"
#include "util/expected.h"

namespace tarvo::control {

// What a request field holds on the wire.
enum class FieldType {
    Ip,    // an IPv4 or IPv6 address as text
    Text,  // any text
    U32,   // an unsigned integer up to FieldSpec::max
    U64,
};

struct FieldSpec {
    std::string_view name;
    FieldType type;
    bool required;          // an optional field may also be absent or null
    std::uint64_t max = 0;  // the largest number accepted (numbers only)
};

// One command of the control language: the single description the control socket decodes
// with, the CLI writes requests with and the dashboard checks its bodies against.
struct CommandSpec {
    std::string_view name;  // the "cmd" value
    bool changes_state = false;
    std::span<const FieldSpec> fields;  // in the order they are read and written
    // The command from a request object, whose "cmd" member is not looked at. The error is
    // the description of the first field, in `fields` order, that is missing or malformed.
    Expected<Command, std::string> (*build)(const nlohmann::json& object) = nullptr;
};

// Every command, at the index of its `Command` alternative.
std::span<const CommandSpec, std::variant_size_v<Command>> command_table();

// The command whose "cmd" value is `name` (case-sensitive); null for none.
const CommandSpec* find_command(std::string_view name);

const CommandSpec& entry_of(const Command& command);

template <typename C, std::size_t I = 0>
constexpr std::size_t command_index() {
    static_assert(I < std::variant_size_v<Command>, "not a member of Command");
    if constexpr (std::is_same_v<std::variant_alternative_t<I, Command>, C>) {
        return I;
    } else {
        return command_index<C, I + 1>();
    }
}

template <typename C>
const CommandSpec& entry_of() {
    return command_table()[command_index<C>()];
}

// A parsed request: an object whose "cmd" names a command, with that command's fields.
// The error is a one-line description, as decode_command gives.
Expected<Command, std::string> decode_request(const nlohmann::json& root);

// The request a client sends for `command`: "cmd" first, then the fields in table order,
// optional ones left out when absent. Addresses are written in their usual text form.
nlohmann::ordered_json request_json(const Command& command);

}  // namespace tarvo::control
