#include "control/command_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace tarvo::control {
namespace {

using Json = nlohmann::json;

// A field of command C: its wire name and the member it fills. The member's type gives
// the field's wire type, and std::optional makes it optional.
template <typename C, typename M>
struct Field {
    using Member = M;
    constexpr Field(std::string_view name_, M C::*member_) : name(name_), member(member_) {}
    std::string_view name;
    M C::*member;
};

// Deduces C and M from the member pointer, so table lines name only the wire name and the member.
template <typename C, typename M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
    return Field<C, M>(name, member);
}

enum class Effect { Reads, Changes };

template <typename C, typename... M>
struct Entry {
    using Type = C;
    // Fields are kept in a tuple because each has its own member type; an entry with no fields
    // holds an empty tuple.
    constexpr Entry(std::string_view name_, Effect effect_, Field<C, M>... fields_)
        : name(name_), effect(effect_), fields(fields_...) {}
    std::string_view name;
    Effect effect;
    std::tuple<Field<C, M>...> fields;
};

template <typename C, typename... M>
constexpr Entry<C, M...> entry(std::string_view name, Effect effect, Field<C, M>... fields) {
    return Entry<C, M...>(name, effect, fields...);
}

constexpr Effect kReads = Effect::Reads;
constexpr Effect kChanges = Effect::Changes;

// The command language. Entries follow Command's alternatives (checked below); fields are
// listed in the order they are read, so the first bad one is the one reported, and written.
// clang-format off
constexpr auto kTable = std::make_tuple(
    entry<cmd::Status>("status", kReads),
    entry<cmd::Stats>("stats", kReads),
    entry<cmd::Logs>("logs", kReads),
    entry<cmd::BlockIp>("block_ip", kChanges,
                        field("ip", &cmd::BlockIp::ip),
                        field("duration_secs", &cmd::BlockIp::duration_secs),
                        field("reason", &cmd::BlockIp::reason)),
    entry<cmd::UnblockIp>("unblock_ip", kChanges,
                          field("ip", &cmd::UnblockIp::ip)),
    entry<cmd::ListBlocked>("list_blocked", kReads),
    entry<cmd::BlockPid>("block_pid", kChanges,
                         field("pid", &cmd::BlockPid::pid),
                         field("reason", &cmd::BlockPid::reason),
                         field("duration_secs", &cmd::BlockPid::duration_secs)),
    entry<cmd::BlockExecutable>("block_executable", kChanges,
                                field("path", &cmd::BlockExecutable::path),
                                field("reason", &cmd::BlockExecutable::reason)),
    entry<cmd::BlockHash>("block_hash", kChanges,
                          field("sha256", &cmd::BlockHash::sha256),
                          field("reason", &cmd::BlockHash::reason)),
    entry<cmd::UnblockPid>("unblock_pid", kChanges,
                           field("pid", &cmd::UnblockPid::pid)),
    entry<cmd::UnblockExecutable>("unblock_executable", kChanges,
                                  field("path", &cmd::UnblockExecutable::path)),
    entry<cmd::UnblockHash>("unblock_hash", kChanges,
                            field("sha256", &cmd::UnblockHash::sha256)),
    entry<cmd::ListBlockedProcesses>("list_blocked_processes", kReads),
    entry<cmd::ReloadConfig>("reload_config", kChanges),
    entry<cmd::Shutdown>("shutdown", kChanges),
    entry<cmd::GetRules>("get_rules", kReads),
    entry<cmd::Fleet>("fleet", kReads));
// clang-format on

constexpr std::size_t kCount = std::tuple_size_v<decltype(kTable)>;
// A command added to Command without a table entry, or the reverse, fails here.
static_assert(kCount == std::variant_size_v<Command>, "one entry per command");

template <std::size_t I>
using EntryAt = std::remove_cvref_t<std::tuple_element_t<I, decltype(kTable)>>;

template <std::size_t... I>
constexpr bool follows_command_order(std::index_sequence<I...>) {
    // Folds over every index: entry I's command type must be Command's alternative I, which lets
    // entry_of index kEntries by the variant's index.
    return (std::is_same_v<typename EntryAt<I>::Type, std::variant_alternative_t<I, Command>> &&
            ...);
}
static_assert(follows_command_order(std::make_index_sequence<kCount>{}),
              "entry I must build Command's alternative I");

// The wire form of a member type.
template <typename T>
struct Wire;
// The primary template is only declared, so a member of any type other than these four fails to
// compile once its Wire<V>::type is needed.
template <>
struct Wire<IpAddr> {
    static constexpr FieldType type = FieldType::Ip;
};
template <>
struct Wire<std::string> {
    static constexpr FieldType type = FieldType::Text;
};
template <>
struct Wire<std::uint32_t> {
    static constexpr FieldType type = FieldType::U32;
};
template <>
struct Wire<std::uint64_t> {
    static constexpr FieldType type = FieldType::U64;
};

// Strips one std::optional layer: Value is the type actually read, and optional tells whether the
// field may be left out.
template <typename M>
struct Optional {
    using Value = M;
    static constexpr bool optional = false;
};
template <typename M>
struct Optional<std::optional<M>> {
    using Value = M;
    static constexpr bool optional = true;
};

template <typename M>
constexpr FieldSpec field_entry(std::string_view name) {
    using V = typename Optional<M>::Value;
    // max is the integral type's largest value, 4294967295 for pid and 18446744073709551615 for
    // duration_secs; strings and addresses keep 0. Example: BlockIp's duration_secs, a
    // std::optional<std::uint64_t>, becomes type U64, not required.
    std::uint64_t max = 0;
    if constexpr (std::is_integral_v<V>) max = std::numeric_limits<V>::max();
    return FieldSpec{name, Wire<V>::type, !Optional<M>::optional, max};
}

// How a value is named in a type error.
std::string describe_value(const Json& v) {
    // Integers are split by nlohmann's signed and unsigned storage, strings are dumped with quotes
    // and bad UTF-8 replaced, and every other type is called a map. Example: invalid_type(true, "a
    // string") gives "invalid type: boolean `true`, expected a string".
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string:
            return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

// One present value as the member type V.
template <typename V>
Expected<V, std::string> read_value(const Json& v) {
    if constexpr (std::is_same_v<V, std::string>) {
        if (!v.is_string()) return Unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<V, IpAddr>) {
        // An address must first be a string, so 42 gets the string type error; a string
        // IpAddr::parse refuses gets one fixed message.
        auto text = read_value<std::string>(v);
        if (!text) return Unexpected(std::move(text).error());
        const auto parsed = IpAddr::parse(*text);
        if (!parsed) return Unexpected(std::string("invalid IP address syntax"));
        return *parsed;
    } else {
        // With the Wire types above, only std::uint32_t and std::uint64_t reach this branch, so
        // size 4 means u32.
        constexpr std::string_view kind = sizeof(V) == 4 ? "u32" : "u64";
        // nlohmann stores non-negative integers as unsigned, so a negative one lands in the next
        // test. For pid, 4294967296 gives "invalid value: integer `4294967296`, expected u32", -1
        // the same form, and 1.5 "invalid type: floating point `1.5`, expected u32".
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n > std::numeric_limits<V>::max()) {
                return Unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, kind));
            }
            return static_cast<V>(n);
        }
        if (v.is_number_integer()) {
            return Unexpected(fmt::format("invalid value: integer `{}`, expected {}",
                                          v.get<std::int64_t>(), kind));
        }
        return Unexpected(invalid_type(v, kind));
    }
}

// Fills one member from `object`; false with `error` set when the field is refused. A
// required field given as null is a type error, an optional one is absent.
template <typename C, typename M>
bool read_field(const Json& object, const Field<C, M>& f, C& command, std::string& error) {
    using Info = Optional<M>;
    const auto it = object.find(f.name);
    // Null counts as absent only for optional fields; a required field given null reaches
    // read_value and fails as "invalid type: null, expected ...".
    const bool absent = it == object.end() || (Info::optional && it->is_null());
    if (absent) {
        if constexpr (Info::optional) return true;
        error = fmt::format("missing field `{}`", f.name);
        return false;
    }
    auto value = read_value<typename Info::Value>(*it);
    if (!value) {
        error = std::move(value).error();
        return false;
    }
    command.*f.member = std::move(*value);
    return true;
}

template <typename C, typename M>
void write_field(const Field<C, M>& f, const C& command, nlohmann::ordered_json& out) {
    // Absent optionals are omitted, addresses are written as their text, and strings and integers
    // as JSON values, under the field's wire name.
    const M& member = command.*f.member;
    const auto write = [&](const auto& value) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, IpAddr>) {
            out[std::string(f.name)] = value.to_string();
        } else {
            out[std::string(f.name)] = value;
        }
    };
    if constexpr (Optional<M>::optional) {
        if (member) write(*member);
    } else {
        write(member);
    }
}

template <std::size_t I>
struct Built {
    using C = typename EntryAt<I>::Type;
    static constexpr const auto& kEntry = std::get<I>(kTable);

    // One FieldSpec per field, in table order, built at compile time; as a static member it
    // outlives the span that table_entry hands out.
    static constexpr auto kFields = std::apply(
        [](const auto&... f) {
            return std::array<FieldSpec, sizeof...(f)>{
                field_entry<typename std::remove_cvref_t<decltype(f)>::Member>(f.name)...};
        },
        kEntry.fields);

    static Expected<Command, std::string> build(const Json& object) {
        // Value-initialised so fields not supplied keep their defaults: empty optionals, pid 0.
        C command{};
        std::string error;
        // The && fold stops at the first refused field, so the error names the earliest bad one in
        // table order; keys not listed as fields, `cmd` among them, are not read here.
        const bool ok = std::apply(
            [&](const auto&... f) { return (read_field(object, f, command, error) && ...); },
            kEntry.fields);
        if (!ok) return Unexpected(std::move(error));
        return Command(std::move(command));
    }

    static void write(const C& command, nlohmann::ordered_json& out) {
        std::apply([&](const auto&... f) { (write_field(f, command, out), ...); }, kEntry.fields);
    }

    static constexpr CommandSpec table_entry() {
        // &build gives each entry a plain function pointer specialised for its command type, so
        // callers decode without knowing C.
        return CommandSpec{kEntry.name, kEntry.effect == Effect::Changes,
                           std::span<const FieldSpec>(kFields), &build};
    }
};

template <std::size_t... I>
constexpr std::array<CommandSpec, kCount> make_entries(std::index_sequence<I...>) {
    return {Built<I>::table_entry()...};
}

constexpr std::array<CommandSpec, kCount> kEntries = make_entries(std::make_index_sequence<kCount>{});

constexpr bool names_are_distinct() {
    // Compares every pair of command names, then within each command every pair of field names,
    // and refuses a field called `cmd`, since that key already names the command in a request.
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
        for (std::size_t j = i + 1; j < kEntries.size(); ++j) {
            if (kEntries[i].name == kEntries[j].name) return false;
        }
        for (std::size_t a = 0; a < kEntries[i].fields.size(); ++a) {
            if (kEntries[i].fields[a].name == "cmd") return false;
            for (std::size_t b = a + 1; b < kEntries[i].fields.size(); ++b) {
                if (kEntries[i].fields[a].name == kEntries[i].fields[b].name) return false;
            }
        }
    }
    return true;
}
static_assert(names_are_distinct(), "a command or field name is given twice, or a field is `cmd`");

std::string expected_names() {
    // Lists the names in table order, as "`status`, `stats`, `logs`, ...", for the unknown-command
    // error.
    std::string out;
    for (const auto& entry : kEntries) {
        if (!out.empty()) out += ", ";
        out += fmt::format("`{}`", entry.name);
    }
    return out;
}

}  // namespace

std::span<const CommandSpec, std::variant_size_v<Command>> command_table() {
    return kEntries;
}

const CommandSpec* find_command(std::string_view name) {
    // A linear search over the 17 entries; nullptr for any name not in the table, including one
    // cased differently.
    const auto it = std::find_if(kEntries.begin(), kEntries.end(),
                                 [&](const CommandSpec& s) { return s.name == name; });
    return it == kEntries.end() ? nullptr : &*it;
}

const CommandSpec& entry_of(const Command& command) {
    // Indexing by the variant's alternative is correct because of the order check above.
    return kEntries[command.index()];
}

Expected<Command, std::string> decode_request(const Json& root) {
    // Checks run in order: an object, a `cmd` key, a string value, a known name, then that
    // command's fields. Example: {"cmd": "block_ip"} fails with "missing field `ip`".
    if (!root.is_object()) return Unexpected(invalid_type(root, "a command object"));
    const auto name = root.find("cmd");
    if (name == root.end()) return Unexpected(std::string("missing field `cmd`"));
    if (!name->is_string()) return Unexpected(invalid_type(*name, "a command name"));
    const auto& value = name->get_ref<const std::string&>();
    const CommandSpec* entry = find_command(value);
    if (entry == nullptr) {
        return Unexpected(
            fmt::format("unknown variant `{}`, expected one of {}", value, expected_names()));
    }
    return entry->build(root);
}

nlohmann::ordered_json request_json(const Command& command) {
    nlohmann::ordered_json out;
    // `cmd` is written first, then the fields in table order; command_index gives the visited
    // type's alternative index, selecting the matching Built writer.
    out["cmd"] = std::string(entry_of(command).name);
    std::visit(
        [&](const auto& c) {
            Built<command_index<std::remove_cvref_t<decltype(c)>>()>::write(c, out);
        },
        command);
    return out;
}

}  // namespace tarvo::control
