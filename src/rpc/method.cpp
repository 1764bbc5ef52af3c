#include <rpc/method.h>

#include <common/args.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/source_location.h>
#include <util/string.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

/** The JSON type an argument must have before the implementation runs; none for types its parser checks. */
std::optional<UniValue::VType> ExpectedType(RPCArg::Type type)
{
    using Type = RPCArg::Type;
    switch (type) {
    case Type::STR:
    case Type::STR_HEX:
        return UniValue::VSTR;
    case Type::NUM:
        return UniValue::VNUM;
    case Type::AMOUNT:
    case Type::RANGE:
        return std::nullopt;
    case Type::BOOL:
        return UniValue::VBOOL;
    case Type::OBJ:
    case Type::OBJ_NAMED_PARAMS:
    case Type::OBJ_USER_KEYS:
        return UniValue::VOBJ;
    case Type::ARR:
        return UniValue::VARR;
    }
    NONFATAL_UNREACHABLE();
}

/** The JSON type a result value must have; none for ANY. */
std::optional<UniValue::VType> ExpectedType(RPCResult::Type type)
{
    using Type = RPCResult::Type;
    switch (type) {
    case Type::OBJ:
    case Type::OBJ_MAP:
        return UniValue::VOBJ;
    case Type::ARR:
    case Type::ARR_TUPLE:
        return UniValue::VARR;
    case Type::STR:
    case Type::STR_HEX:
        return UniValue::VSTR;
    case Type::NUM:
    case Type::AMOUNT:
    case Type::UNIX_TIME:
        return UniValue::VNUM;
    case Type::BOOL:
        return UniValue::VBOOL;
    case Type::JSON_NULL:
        return UniValue::VNULL;
    case Type::ANY:
        return std::nullopt;
    }
    NONFATAL_UNREACHABLE();
}

bool TakesString(RPCArg::Type type) { return type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX; }

void CheckRequiredOrDefault(const RPCArg& param)
{
    const bool required{std::holds_alternative<RPCArg::Requirement>(param.m_fallback) &&
                        std::get<RPCArg::Requirement>(param.m_fallback) == RPCArg::Requirement::REQUIRED};
    CHECK_NONFATAL(required || std::holds_alternative<RPCArg::Default>(param.m_fallback));
}

/** The argument at position i as given, else its default value, else null; `check` vets the argument first. */
const UniValue* DetailMaybeArg(void (*check)(const RPCArg&), const std::vector<RPCArg>& params,
                               const JSONRPCRequest* req, size_t i)
{
    CHECK_NONFATAL(i < params.size());
    CHECK_NONFATAL(req);
    const UniValue& arg{req->params.ElementAt(i)};
    const RPCArg& param{params[i]};
    if (check) check(param);
    if (!arg.IsNull()) return &arg;
    if (const auto* default_value{std::get_if<RPCArg::Default>(&param.m_fallback)}) return default_value;
    return nullptr;
}

} // namespace

RPCArg::RPCArg(Scalar, std::string names, Type type, Fallback fallback, std::string description, RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_inner{}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS);
}

RPCArg::RPCArg(std::string names, Type type, Fallback fallback, std::string description, std::vector<RPCArg> inner,
               RPCArgOptions opts)
    : m_names{std::move(names)}, m_type{type}, m_inner{std::move(inner)}, m_fallback{std::move(fallback)},
      m_description{std::move(description)}, m_opts{std::move(opts)}
{
    CHECK_NONFATAL(type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS);
}

const std::string& RPCArg::GetName() const
{
    CHECK_NONFATAL(std::string::npos == m_names.find('|'));
    return m_names;
}

std::string RPCArg::GetMainName() const { return m_names.substr(0, m_names.find('|')); }

bool RPCArg::MayBeOmitted() const
{
    const auto* requirement{std::get_if<Requirement>(&m_fallback)};
    return requirement == nullptr || *requirement != Requirement::REQUIRED;
}

UniValue RPCArg::CheckValueType(const UniValue& value) const
{
    if (m_opts.no_type_check) return true;
    if (MayBeOmitted() && value.IsNull()) return true;
    const auto expected{ExpectedType(m_type)};
    if (!expected || value.GetType() == *expected) return true;
    return strprintf("JSON value of type %s is not of expected type %s", UniValue::TypeName(value.GetType()),
                     UniValue::TypeName(*expected));
}

RPCResult::RPCResult(const RPCResult& other, RPCResultOptions opts)
    : m_type{other.m_type}, m_key{other.m_key}, m_inner{other.m_inner}, m_optional{other.m_optional},
      m_opts{std::move(opts)}, m_description{other.m_description}, m_cond{other.m_cond}
{
}

void RPCResult::CheckCondition() const { CHECK_NONFATAL(!m_cond.empty()); }

void RPCResult::CheckInnerDoc() const
{
    if (m_type == Type::OBJ) return; // an empty list documents an empty object
    const bool inner_needed{m_type == Type::ARR || m_type == Type::ARR_TUPLE || m_type == Type::OBJ_MAP};
    CHECK_NONFATAL(inner_needed != m_inner.empty());
}

UniValue RPCResult::CheckValueType(const UniValue& value) const
{
    if (m_opts.no_type_check) return true;
    const auto expected{ExpectedType(m_type)};
    if (!expected) return true;
    if (value.GetType() != *expected) {
        return strprintf("returned type is %s, but declared as %s in doc", UniValue::TypeName(value.GetType()),
                         UniValue::TypeName(*expected));
    }

    UniValue errors{UniValue::VOBJ};
    if (m_type == Type::ARR || m_type == Type::ARR_TUPLE) {
        for (size_t i{0}; i < value.Size(); ++i) {
            // The last documented element describes every further one.
            UniValue match{m_inner[std::min(i, m_inner.size() - 1)].CheckValueType(value.Values()[i])};
            if (!match.IsTrue()) errors.AppendKeyValue(strprintf("%d", i), std::move(match));
        }
    } else if (m_type == Type::OBJ_MAP) {
        for (size_t i{0}; i < value.Size(); ++i) {
            UniValue match{m_inner[0].CheckValueType(value.Values()[i])};
            if (!match.IsTrue()) errors.SetKeyValue(value.Keys()[i], std::move(match));
        }
    } else if (m_type == Type::OBJ) {
        std::set<std::string_view> doc_keys;
        for (const RPCResult& entry : m_inner) doc_keys.insert(entry.m_key);
        std::map<std::string, UniValue> members;
        value.ObjectAsMap(members);
        for (const auto& [key, member] : members) {
            if (!doc_keys.contains(key)) errors.AppendKeyValue(key, "key returned that was not in doc");
        }
        for (const RPCResult& entry : m_inner) {
            const auto member{members.find(entry.m_key)};
            if (member == members.end()) {
                if (!entry.m_optional) errors.SetKeyValue(entry.m_key, "key missing, despite not being optional in doc");
                continue;
            }
            UniValue match{entry.CheckValueType(member->second)};
            if (!match.IsTrue()) errors.SetKeyValue(entry.m_key, std::move(match));
        }
    }
    if (errors.Empty()) return true;
    return errors;
}

std::vector<RPCResult> NestedResultDoc(const std::vector<RPCResult>& entries, const std::string& summary)
{
    std::vector<RPCResult> out;
    out.reserve(entries.size());
    for (const RPCResult& entry : entries) {
        RPCResultOptions opts{entry.m_opts};
        if (out.empty()) {
            opts.elision = RPCResultOptions::ElidedWithSummary{summary};
        } else {
            opts.elision = RPCResultOptions::ElidedSilently{};
        }
        out.emplace_back(entry, std::move(opts));
    }
    return out;
}

RPCMethod::RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                     RPCExamples examples, RPCMethodImpl impl)
    : m_name{std::move(name)}, m_description{std::move(description)}, m_args{std::move(args)},
      m_results{std::move(results)}, m_examples{std::move(examples)}, m_impl{std::move(impl)}
{
    // How each name is used so far: every positional name and alias is unique, and an
    // options-object member may share its name only with a positional argument, and only
    // when it says so.
    enum ParamType { POSITIONAL = 1, NAMED = 2, NAMED_ONLY = 4 };
    std::map<std::string, int> param_names;
    for (const RPCArg& arg : m_args) {
        for (const std::string& name : SplitString(arg.m_names, '|')) {
            int& param_type{param_names[name]};
            CHECK_NONFATAL(!(param_type & POSITIONAL));
            CHECK_NONFATAL(!(param_type & NAMED_ONLY));
            param_type |= POSITIONAL;
        }
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& name : SplitString(inner.m_names, '|')) {
                    int& param_type{param_names[name]};
                    CHECK_NONFATAL(!(param_type & POSITIONAL) || inner.m_opts.also_positional);
                    CHECK_NONFATAL(!(param_type & NAMED));
                    CHECK_NONFATAL(!(param_type & NAMED_ONLY));
                    param_type |= inner.m_opts.also_positional ? NAMED : NAMED_ONLY;
                }
            }
        }
        if (const auto* default_value{std::get_if<RPCArg::Default>(&arg.m_fallback)}) {
            const RPCArg::Type type{arg.m_type};
            switch (default_value->GetType()) {
            case UniValue::VNULL:
                break;
            case UniValue::VOBJ:
                CHECK_NONFATAL(type == RPCArg::Type::OBJ);
                break;
            case UniValue::VARR:
                CHECK_NONFATAL(type == RPCArg::Type::ARR);
                break;
            case UniValue::VSTR:
                CHECK_NONFATAL(type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT);
                break;
            case UniValue::VNUM:
                CHECK_NONFATAL(type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE);
                break;
            case UniValue::VBOOL:
                CHECK_NONFATAL(type == RPCArg::Type::BOOL);
                break;
            }
        }
    }
}

RPCMethod::RPCMethod(std::string name, std::string description, std::vector<RPCArg> args, RPCResults results,
                     RPCExamples examples)
    : RPCMethod{std::move(name), std::move(description), std::move(args), std::move(results), std::move(examples),
                RPCMethodImpl{}}
{
}

UniValue RPCMethod::HandleRequest(const JSONRPCRequest& request)
{
    if (request.mode == JSONRPCRequest::GET_ARG_MAP) return BuildArgMap();
    if (request.mode == JSONRPCRequest::HELP || !AcceptsArgCount(request.params.Size())) throw HelpResult{ToString()};

    UniValue mismatches{UniValue::VOBJ};
    for (size_t i{0}; i < m_args.size(); ++i) {
        UniValue match{m_args[i].CheckValueType(request.params.ElementAt(i))};
        if (!match.IsTrue()) mismatches.AppendKeyValue(strprintf("Position %s (%s)", i + 1, m_args[i].m_names), std::move(match));
    }
    if (!mismatches.Empty()) throw MakeJSONRPCError(RPC_TYPE_ERROR, strprintf("Wrong type passed:\n%s", mismatches.WriteText(4)));

    CHECK_NONFATAL(m_req == nullptr);
    UniValue result;
    {
        // Cleared however the implementation ends, so the accessors never see a stale request.
        struct ClearOnExit {
            const JSONRPCRequest*& req;
            ~ClearOnExit() { req = nullptr; }
        } clear{m_req};
        m_req = &request;
        result = m_impl(*this, request);
    }
    if (g_option_registry.GetBoolOption("-rpcdoccheck", DEFAULT_RPC_DOC_CHECK)) CheckResult(result);
    return result;
}

void RPCMethod::CheckResult(const UniValue& result) const
{
    UniValue mismatches{UniValue::VARR};
    for (const RPCResult& alternative : m_results.m_results) {
        UniValue match{alternative.CheckValueType(result)};
        if (match.IsTrue()) return;
        mismatches.Append(std::move(match));
    }
    std::string explanation;
    if (mismatches.Empty()) {
        explanation = "no possible results defined";
    } else if (mismatches.Size() == 1) {
        explanation = mismatches.Values()[0].WriteText(4);
    } else {
        explanation = mismatches.WriteText(4);
    }
    const auto loc{util::SourceLocation::current()};
    throw std::runtime_error{FormatInternalBugMessage(strprintf("RPC call \"%s\" returned incorrect type:\n%s", m_name, explanation),
                                                      loc.file_name(), static_cast<int>(loc.line()), loc.function_name())};
}

bool RPCMethod::AcceptsArgCount(size_t count) const
{
    size_t required{0};
    for (size_t n{m_args.size()}; n > 0; --n) {
        if (!m_args[n - 1].MayBeOmitted()) {
            required = n;
            break;
        }
    }
    return required <= count && count <= m_args.size();
}

size_t RPCMethod::GetParamIndex(std::string_view name) const
{
    const auto it{std::ranges::find_if(m_args, [&](const RPCArg& arg) { return arg.GetName() == name; })};
    CHECK_NONFATAL(it != m_args.end());
    return static_cast<size_t>(it - m_args.begin());
}

std::vector<std::pair<std::string, bool>> RPCMethod::ListArgNames() const
{
    std::vector<std::pair<std::string, bool>> names;
    names.reserve(m_args.size());
    for (const RPCArg& arg : m_args) {
        if (arg.m_type == RPCArg::Type::OBJ_NAMED_PARAMS) {
            for (const RPCArg& inner : arg.m_inner) names.emplace_back(inner.m_names, true);
        }
        names.emplace_back(arg.m_names, false);
    }
    return names;
}

UniValue RPCMethod::BuildArgMap() const
{
    UniValue map{UniValue::VARR};
    const auto append = [&](size_t position, const std::string& name, RPCArg::Type type) {
        UniValue entry{UniValue::VARR};
        entry.Append(m_name);
        entry.Append(position);
        entry.Append(name);
        entry.Append(TakesString(type));
        map.Append(std::move(entry));
    };
    for (size_t i{0}; i < m_args.size(); ++i) {
        const RPCArg& arg{m_args[i]};
        for (const std::string& name : SplitString(arg.m_names, '|')) {
            append(i, name, arg.m_type);
            if (arg.m_type != RPCArg::Type::OBJ_NAMED_PARAMS) continue;
            for (const RPCArg& inner : arg.m_inner) {
                for (const std::string& inner_name : SplitString(inner.m_names, '|')) append(i, inner_name, inner.m_type);
            }
        }
    }
    return map;
}

template <typename R>
R RPCMethod::ArgValue(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(CheckRequiredOrDefault, m_args, m_req, i)};
    CHECK_NONFATAL(maybe_arg);
    const UniValue& arg{*maybe_arg};
    if constexpr (std::is_same_v<R, const UniValue&>) {
        return arg;
    } else if constexpr (std::is_same_v<R, bool>) {
        return arg.AsBool();
    } else if constexpr (std::is_same_v<R, std::string_view>) {
        return arg.AsString();
    } else {
        return arg.GetInteger<R>();
    }
}

template const UniValue& RPCMethod::ArgValue<const UniValue&>(size_t) const;
template bool RPCMethod::ArgValue<bool>(size_t) const;
template int32_t RPCMethod::ArgValue<int32_t>(size_t) const;
template uint32_t RPCMethod::ArgValue<uint32_t>(size_t) const;
template uint64_t RPCMethod::ArgValue<uint64_t>(size_t) const;
template std::string_view RPCMethod::ArgValue<std::string_view>(size_t) const;

template <typename R>
RPCMethod::OptionalArgResult<R> RPCMethod::OptionalArg(size_t i) const
{
    const UniValue* maybe_arg{DetailMaybeArg(nullptr, m_args, m_req, i)};
    if constexpr (std::is_same_v<R, UniValue>) {
        return maybe_arg;
    } else {
        if (!maybe_arg) return std::nullopt;
        if constexpr (std::is_same_v<R, double>) {
            return maybe_arg->AsDouble();
        } else if constexpr (std::is_same_v<R, bool>) {
            return maybe_arg->AsBool();
        } else if constexpr (std::is_same_v<R, std::string_view>) {
            return maybe_arg->AsString();
        } else {
            return maybe_arg->GetInteger<R>();
        }
    }
}

template const UniValue* RPCMethod::OptionalArg<UniValue>(size_t) const;
template std::optional<double> RPCMethod::OptionalArg<double>(size_t) const;
template std::optional<bool> RPCMethod::OptionalArg<bool>(size_t) const;
template std::optional<int64_t> RPCMethod::OptionalArg<int64_t>(size_t) const;
template std::optional<std::string_view> RPCMethod::OptionalArg<std::string_view>(size_t) const;
