// The typed description of an RPC method: its name, description, arguments,
// possible results and examples, together with the callable that implements
// it. Request checks, typed argument access and the help text all derive
// from this one description.
//
// A descriptor is built by a factory for every request and destroyed after
// it, so every construction re-runs the definition checks: a defective
// definition raises NonFatalCheckError on each call of that method while the
// node keeps running.
//
// Thread-safety: a descriptor belongs to the thread that built it. Its
// description is immutable; the request pointer is set only while
// HandleRequest runs the implementation.
#ifndef QUENTA_RPC_METHOD_H
#define QUENTA_RPC_METHOD_H

#include <json/univalue.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

class JSONRPCRequest;
class Sections;
enum class OuterType : int32_t;

/** Whether results are checked against their description after each call (-rpcdoccheck). */
inline constexpr bool DEFAULT_RPC_DOC_CHECK{false};

/** Thrown, never returned: its message is the complete help text of a method. */
class HelpResult : public std::runtime_error
{
public:
    explicit HelpResult(const std::string& help) : std::runtime_error{help} {}
};

struct RPCArgOptions {
    //! Leave the argument's JSON type unchecked before the implementation runs.
    bool no_type_check{false};
    //! Replaces the generated short form of the argument in the usage line.
    std::string oneline_description{};
    //! Empty, or two entries: the value form shown as an object member, and the type word.
    std::vector<std::string> type_override{};
    //! The argument only keeps its position (for an older form of the method).
    bool placeholder{false};
    //! Help leaves out this argument and every one after it.
    bool hide_in_help{false};
    //! For a member of an options object: its name may also be a positional argument's.
    bool also_positional{false};
};

struct RPCArg {
    enum class Type : int32_t {
        OBJ = 0,
        ARR = 1,
        STR = 2,
        NUM = 3,
        BOOL = 4,
        //! An options object whose members may also be given as named arguments.
        OBJ_NAMED_PARAMS = 5,
        //! An object whose keys the caller chooses; the inner entries show the form of its members.
        OBJ_USER_KEYS = 6,
        //! A number or a string holding one.
        AMOUNT = 7,
        STR_HEX = 8,
        //! A number, or an array of two numbers [begin,end].
        RANGE = 9,
    };

    enum class Requirement : int32_t {
        REQUIRED = 0,
        //! May be left out; the implementation has no default for it.
        OPTIONAL = 1,
    };
    //! A help text describing the default that the implementation supplies itself.
    using DefaultHint = std::string;
    //! The value used in place of an absent or null argument.
    using Default = UniValue;
    using Fallback = std::variant<Requirement, DefaultHint, Default>;

    //! The main name, then each alternative name, separated by "|".
    const std::string m_names;
    const Type m_type;
    //! Members of an object argument or element descriptions of an array argument.
    const std::vector<RPCArg> m_inner;
    const Fallback m_fallback;
    const std::string m_description;
    const RPCArgOptions m_opts;

    /**
     * A scalar argument; the type must not be an object or array type. The
     * options are taken only as RPCArgOptions, so that "{}" after the
     * description always means an empty list of inner arguments.
     */
    RPCArg(std::string names, Type type, Fallback fallback, std::string description)
        : RPCArg{Scalar{}, std::move(names), type, std::move(fallback), std::move(description), {}}
    {
    }
    RPCArg(std::string names, Type type, Fallback fallback, std::string description, std::same_as<RPCArgOptions> auto opts)
        : RPCArg{Scalar{}, std::move(names), type, std::move(fallback), std::move(description), std::move(opts)}
    {
    }
    /** An object or array argument with its members or element descriptions. */
    RPCArg(std::string names, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
           RPCArgOptions opts = {});

    /** The single name; an argument with alternative names fails an internal check. */
    const std::string& GetName() const;
    /** The name before the first "|". */
    std::string GetMainName() const;
    /** False only for a required argument. */
    bool MayBeOmitted() const;

    /** True when the value has the JSON type the argument needs, else a description of the mismatch. */
    UniValue CheckValueType(const UniValue& value) const;

    /** The short form for the usage line and for array elements. */
    std::string ToString(bool oneline) const;
    /** The short form as an object member. */
    std::string ToStringObj(bool oneline) const;
    /** The right-column text: type, whether it may be left out, description. */
    std::string ToHelpDescription(bool named) const;

private:
    struct Scalar {
    };
    RPCArg(Scalar, std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts);
};

struct RPCResultOptions {
    struct NotElided {
    };
    //! Help leaves the entry out entirely.
    struct ElidedSilently {
    };
    //! Help shows "..." with the summary in place of the entry.
    struct ElidedWithSummary {
        std::string summary;
    };

    //! Neither this entry nor its inner entries are held against the returned value.
    bool no_type_check{false};
    std::variant<NotElided, ElidedSilently, ElidedWithSummary> elision{};
};

struct RPCResult {
    enum class Type : int32_t {
        OBJ = 0,
        //! The inner entries describe the elements in order; the last one repeats.
        ARR = 1,
        STR = 2,
        NUM = 3,
        BOOL = 4,
        JSON_NULL = 5,
        //! Any value; never checked.
        ANY = 6,
        AMOUNT = 7,
        STR_HEX = 8,
        //! An object whose keys are data; the first inner entry describes every value.
        OBJ_MAP = 9,
        //! An array with a fixed number of entries, described in order.
        ARR_TUPLE = 10,
        UNIX_TIME = 11,
    };

    const Type m_type;
    //! The member's key inside an object; empty otherwise.
    const std::string m_key;
    const std::vector<RPCResult> m_inner;
    //! The member may be missing from the returned object.
    const bool m_optional;
    const RPCResultOptions m_opts;
    const std::string m_description;
    //! For a top-level alternative: when the method returns this form.
    const std::string m_cond;

    // The forms taking `optional` accept only a bool, so that a description
    // text can never be taken for the flag.
    RPCResult(std::string cond, Type type, std::string key, std::same_as<bool> auto optional, std::string description,
              std::vector<RPCResult> inner = {}, RPCResultOptions opts = {})
        : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional}, m_opts{std::move(opts)},
          m_description{std::move(description)}, m_cond{std::move(cond)}
    {
        CheckCondition();
        CheckInnerDoc();
    }
    RPCResult(std::string cond, Type type, std::string key, std::string description, std::vector<RPCResult> inner = {},
              RPCResultOptions opts = {})
        : RPCResult{std::move(cond), type, std::move(key), false, std::move(description), std::move(inner), std::move(opts)}
    {
    }
    RPCResult(Type type, std::string key, std::same_as<bool> auto optional, std::string description,
              std::vector<RPCResult> inner = {}, RPCResultOptions opts = {})
        : m_type{type}, m_key{std::move(key)}, m_inner{std::move(inner)}, m_optional{optional}, m_opts{std::move(opts)},
          m_description{std::move(description)}, m_cond{}
    {
        CheckInnerDoc();
    }
    RPCResult(Type type, std::string key, std::string description, std::vector<RPCResult> inner = {},
              RPCResultOptions opts = {})
        : RPCResult{type, std::move(key), false, std::move(description), std::move(inner), std::move(opts)}
    {
    }
    RPCResult(const RPCResult&) = default;
    /** A copy of another entry with other options; no checks run. */
    RPCResult(const RPCResult& other, RPCResultOptions opts);

    /** Only object entries may leave their inner list either way; others need one exactly when they are containers. */
    void CheckInnerDoc() const;

    /** True when the value matches this entry, else a description of every mismatch. */
    UniValue CheckValueType(const UniValue& value) const;

    /** Appends the help lines of this entry, standing at `outer` and indented by `indent` spaces. */
    void ToSections(Sections& sections, OuterType outer, int indent) const;

private:
    void CheckCondition() const;
};

/**
 * Copies of the entries in which the first is elided with `summary` and the
 * others silently: help folds the group into one line while the result check
 * still sees every entry.
 */
std::vector<RPCResult> NestedResultDoc(const std::vector<RPCResult>& entries, const std::string& summary);

/** The alternative results of a method; a returned value is correct when it matches any one. */
struct RPCResults {
    const std::vector<RPCResult> m_results;

    RPCResults(RPCResult result) : m_results{std::move(result)} {}
    RPCResults(std::initializer_list<RPCResult> results) : m_results{results} {}

    /** The "Result:" blocks of the help. */
    std::string ToHelpDescription() const;
};

struct RPCExamples {
    const std::string m_examples;
    explicit RPCExamples(std::string examples) : m_examples{std::move(examples)} {}
};

class RPCMethod
{
public:
    using RPCMethodImpl = std::function<UniValue(const RPCMethod&, const JSONRPCRequest&)>;

    /** Checks the definition (unique names, default types) and raises NonFatalCheckError on a defect. */
    RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
              RPCExamples examples, RPCMethodImpl impl);
    /** A descriptor for documentation only; serving a request with it raises std::bad_function_call. */
    RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
              RPCExamples examples);

    /**
     * Serves one request: the argument map or the help text (as HelpResult) when asked for or when
     * the argument count does not fit; a -3 error listing every argument of the wrong JSON type;
     * otherwise the implementation's result, held against the results with -rpcdoccheck.
     * Exceptions of the implementation pass unchanged.
     */
    UniValue HandleRequest(const JSONRPCRequest& request);

    /** Whether `count` positional values are acceptable: from the last required position up to all. */
    bool AcceptsArgCount(size_t count) const;
    /** The 0-based position of the argument with this single name; NonFatalCheckError when none. */
    size_t GetParamIndex(std::string_view name) const;
    /** (names text, named-only) for each options-object member, before its object, and each argument. */
    std::vector<std::pair<std::string, bool>> ListArgNames() const;
    /** [method, position, name, takes a string] for each name of each argument and options-object member. */
    UniValue BuildArgMap() const;
    /** The whole help text. */
    std::string ToString() const;

    // Typed argument access, only while the implementation runs. An absent or
    // null argument reads as its default value when it has one.
    //
    // ArgValue: for a required argument or one with a default value; R is one
    // of const UniValue&, bool, int32_t, uint32_t, uint64_t, std::string_view.
    template <typename R>
    R ArgValue(size_t i) const;
    template <typename R>
    R ArgValue(std::string_view name) const
    {
        return ArgValue<R>(GetParamIndex(name));
    }
    // OptionalArg: for any argument; R is one of UniValue (giving a pointer,
    // null when absent), double, bool, int64_t, std::string_view (giving an
    // optional).
    template <typename R>
    using OptionalArgResult = std::conditional_t<std::is_same_v<R, UniValue>, const UniValue*, std::optional<R>>;
    template <typename R>
    OptionalArgResult<R> OptionalArg(size_t i) const;
    template <typename R>
    OptionalArgResult<R> OptionalArg(std::string_view name) const
    {
        return OptionalArg<R>(GetParamIndex(name));
    }

    // The description, immutable after construction.
    const std::string m_name;
    const std::string m_description;
    const std::vector<RPCArg> m_args;
    const RPCResults m_results;
    const RPCExamples m_examples;

private:
    void CheckResult(const UniValue& result) const;

    const RPCMethodImpl m_impl;
    //! The request being served while the implementation runs; null at all other times.
    const JSONRPCRequest* m_req{nullptr};
};

#endif // QUENTA_RPC_METHOD_H
