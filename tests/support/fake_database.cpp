#include "fake_database.h"

#include "config_proto.h"

#include <cstring>

namespace testsupport
{

void FakeDatabase::record(const char *op, const char *path, const std::string &value, unsigned type)
{
    calls.push_back(Call{op, path != nullptr, path ? path : "", value, type});
}

std::string FakeDatabase::prefix_of(const char *pattern)
{
    return std::string(pattern, std::strcspn(pattern, "*"));
}

int FakeDatabase::read(const char *recordPath, void *buf, unsigned bufLen, unsigned *len,
                       unsigned *type)
{
    record("read", recordPath, "", *type);
    if (answer != 0) return answer;
    auto it = recordPath ? values_.find(recordPath) : values_.end();
    if (it == values_.end()) {
        if (bufLen > fallback.size()) {
            std::memcpy(buf, fallback.data(), fallback.size());
            *len = static_cast<unsigned>(fallback.size());
            *type = KES_CONFIG_TYPE_STRING;
        }
        return KES_CONFIG_OK;
    }
    if (*type != KES_CONFIG_TYPE_ANY && *type != it->second.type) return KES_CONFIG_ERR_TYPE;
    const std::string &v = it->second.bytes;
    size_t n = v.size() < bufLen ? v.size() : bufLen;
    if (n) std::memcpy(buf, v.data(), n);
    *len = static_cast<unsigned>(n);
    *type = it->second.type;
    return n < v.size() ? KES_CONFIG_ERR_TOO_SMALL : KES_CONFIG_OK;
}

int FakeDatabase::readm(const char *pattern, ConfigReadmCallback cb, void *ctx)
{
    record("readm", pattern, "", 0);
    if (answer != 0 || !pattern || !cb) return answer;
    std::string prefix = prefix_of(pattern);
    for (const auto &kv : values_)
        if (kv.first.compare(0, prefix.size(), prefix) == 0)
            cb(ctx, getName(), kv.second.type, kv.first.c_str(), kv.second.bytes.data(),
               static_cast<unsigned>(kv.second.bytes.size()));
    return KES_CONFIG_OK;
}

int FakeDatabase::write(const char *recordPath, const void *value, unsigned len, unsigned type)
{
    const auto *bytes = static_cast<const char *>(value);
    record("write", recordPath, std::string(bytes ? bytes : "", bytes ? len : 0), type);
    if (onWrite) onWrite(calls.back());
    if (answer != 0 || !recordPath) return answer;
    if (type == KES_CONFIG_TYPE_ZERO) {
        values_.erase(recordPath);
        return KES_CONFIG_OK;
    }
    if (values_.size() >= kMaxValues && !values_.count(recordPath))
        return KES_CONFIG_ERR_NO_DATABASE;
    values_[recordPath] = {type, std::string(bytes ? bytes : "", bytes ? len : 0)};
    return KES_CONFIG_OK;
}

int FakeDatabase::delm(const char *pattern)
{
    record("delm", pattern, "", 0);
    if (answer != 0 || !pattern) return answer;
    std::string prefix = prefix_of(pattern);
    for (auto it = values_.begin(); it != values_.end();)
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? values_.erase(it) : std::next(it);
    return KES_CONFIG_OK;
}

int FakeDatabase::status(const char *recordPath, unsigned *status)
{
    record("status", recordPath, "", 0);
    if (answer != 0) return answer;
    *status = static_cast<unsigned>(values_.size());
    return KES_CONFIG_OK;
}

void FakeDatabase::hold(const std::map<std::string, std::pair<unsigned, std::string>> &values)
{
    values_.clear();
    calls.clear();
    for (const auto &kv : values)
        values_[kv.first] = {kv.second.first, kv.second.second};
}

} // namespace testsupport
