// Platform identity and storage rules of the record-archive manager: two JSON files and the flags.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/ky_response.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "record/KyRecord.h"
#include "rpc/base/flags.h"
#include "rpc/json_pb.h"

namespace {

// Both names are joined to FLAGS_config by config_path; renaming one leaves the settings saved
// under the old name unread.
const char* const kPlatformFile = "record-platform.json";
const char* const kStorageFile = "record-config.json";

// The texts of one settings file in the log lines.
struct FileTexts {
    const char* read_fail;
    const char* parse_fail;
    const char* loaded;
    const char* write_fail;
    const char* saved;
};

// The failure texts and the "saved" text end where load_file or save_file appends the path; the
// "loaded" text ends where the message dump follows.
const FileTexts kPlatformTexts{
    "read record platform config file fail, file path: ", "parse record platform config json fail, file path: ",
    "load record platform config, ",
    "write record platform config file fail, file path: ", "save record platform config, file path: "};
const FileTexts kStorageTexts{"read storage config file fail, file path: ",
                              "parse storage config json fail, file path: ", "load storage config, ",
                              "write storage config file fail, file path: ", "save storage config, file path: "};

// Plain concatenation, with no slash added, so FLAGS_config has to end in "/" for the files to lie
// inside that directory: "/etc/ky/" gives "/etc/ky/record-platform.json".
std::string config_path(const char* name) { return FLAGS_config + name; }

// Reads the whole file into memory, then parses it into `record`. The failures share code 2 and
// differ in their message. `record` is meant to be used on an ok status, since a failed parse may
// have filled part of it.
SStatus load_file(const char* name, const FileTexts& texts, google::protobuf::Message* record) {
    const std::string path = config_path(name);
    struct stat st {};
    // A file that was never saved ends here without an error in the log, unlike one that exists
    // but cannot be read or parsed.
    if (stat(path.c_str(), &st) != 0) {
        return SStatus(2, "config not exists");
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file is
    // reported as a read failure and never reaches the JSON parser.
    if (!in || !(content << in.rdbuf())) {
        KYLOG_ERROR << texts.read_fail << path;
        return SStatus(2, "read config file fail.");
    }
    std::string error;
    if (!rpc::JsonToProtoMessage(content.str(), record, &error)) {
        KYLOG_ERROR << texts.parse_fail << path << ", content: " << content.str();
        return SStatus(2, "parse config json fail.");
    }
    KYLOG_INFO << texts.loaded << record->ShortDebugString();
    return SStatus();
}

// Written to a temp file beside the target and renamed over it: a reader sees the old or the new file.
SStatus save_file(const char* name, const FileTexts& texts, const google::protobuf::Message& record) {
    const std::string path = config_path(name);
    rpc::Pb2JsonOptions options;
    options.pretty_json = true;
    // Fields that hold their default value are written too, so a setting of 0 or "" stays visible
    // in the file instead of vanishing from it.
    options.always_print_primitive_fields = true;
    options.jsonify_empty_array = true;
    std::string json;
    rpc::ProtoMessageToJson(record, &json, options);
    std::string temp = path + ".XXXXXX";
    // mkstemp replaces the six X's inside `temp` itself, so the rename and the unlink below use
    // the real name. Staying in the target's directory keeps both names on one file system, which
    // rename needs.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        KYLOG_ERROR << texts.write_fail << path;
        return SStatus(2, "write config fail.");
    }
    bool written = true;
    // write may take fewer bytes than offered. With 500 bytes of JSON and a first write of 300,
    // `done` becomes 300 and the next call offers the remaining 200.
    for (size_t done = 0; written && done < json.size();) {
        ssize_t n = write(fd, json.data() + done, json.size() - done);
        // A signal interrupted the call before anything was written, so the same bytes are offered
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as a failure like a negative one; otherwise the loop could spin
        // without progress.
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    // mkstemp creates the file readable by its owner alone, hence the change of mode. The fsync
    // comes before the rename so that after a crash the target name does not point to contents
    // that never reached the disk.
    written = written && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
    // close stands first in the expression so that it runs even when an earlier step failed; with
    // the operands swapped, a failed write would leak the descriptor.
    written = close(fd) == 0 && written;
    // On failure the temp file is removed and the target keeps its previous contents.
    if (!written || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        KYLOG_ERROR << texts.write_fail << path;
        return SStatus(2, "write config fail.");
    }
    KYLOG_INFO << texts.saved << path;
    return SStatus();
}

// Sets a flag that may change at run time (one with a validator).
SStatus set_reloadable_flag(const std::string& name, const std::string& value) {
    gflags::CommandLineFlagInfo info;
    if (!gflags::GetCommandLineFlagInfo(name.c_str(), &info)) {
        return SStatus(2, "No such gflag");
    }
    // The validator serves as the mark of a flag that may change while the process runs; a flag
    // without one is refused even if the value would be fine.
    if (!info.has_validator_fn) {
        return SStatus(2, "A reloadable gflag must have validator");
    }
    // gflags returns an empty string when the value cannot be parsed or the validator refuses it,
    // and the flag then keeps its old value.
    if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
        return SStatus(2, "SetCommandLineOption fail");
    }
    return SStatus();
}

}  // namespace

SStatus KyRecord::_load_platform(ky::record::PlatformInfo* info) {
    return load_file(kPlatformFile, kPlatformTexts, info);
}

SStatus KyRecord::_load_storage_config(ky::record::StorageCfg* config) {
    return load_file(kStorageFile, kStorageTexts, config);
}

SStatus KyRecord::_save_platform(const ky::record::PlatformInfo& info) {
    return save_file(kPlatformFile, kPlatformTexts, info);
}

SStatus KyRecord::_save_storage_config(const ky::record::StorageCfg& config) {
    return save_file(kStorageFile, kStorageTexts, config);
}

// Compares the settings with the running flags and sets those that differ, so applying the same
// platform twice does nothing the second time. The first refused flag ends the method with its
// error.
SStatus KyRecord::_apply_platform(const ky::record::PlatformInfo& info) {
    // A timeout of 0 or less counts as not given and leaves the flag alone. The two strings below
    // have no such rule: an empty one that differs from the flag is passed on as a change.
    if (info.config_timeout_ms() > 0 && info.config_timeout_ms() != FLAGS_config_timeout_ms) {
        if (SStatus s = set_reloadable_flag("config_timeout_ms", std::to_string(info.config_timeout_ms())); !s.ok()) {
            return s;
        }
    }
    if (info.sid() != FLAGS_sid) {
        if (SStatus s = set_reloadable_flag("sid", info.sid()); !s.ok()) {
            return s;
        }
    }
    if (info.config_addr() != FLAGS_config_addr) {
        if (SStatus s = set_reloadable_flag("config_addr", info.config_addr()); !s.ok()) {
            return s;
        }
    }
    return SStatus();
}

SStatus KyRecord::_apply_storage_config(const ky::record::StorageCfg& config) {
    // Every change is checked by its flag's validator before any is made, so a refused value
    // changes nothing.
    std::vector<std::pair<std::string, std::string>> changes;
    // Once this turns false the remaining validators are skipped; the changes are still collected,
    // but none of them is used.
    bool valid = true;
    if (config.save_days() != FLAGS_storage_save_days) {
        valid = valid && rpc::PassValidate("storage_save_days", config.save_days());
        changes.emplace_back("storage_save_days", std::to_string(config.save_days()));
    }
    // A threshold above 1 is passed over, not refused: 1.5 leaves the flag as it is while the
    // other settings go on. The small margins absorb floating-point rounding and match "%f", which
    // prints six decimals: 0.85 against a flag of 0.8 becomes "0.850000".
    if (config.threshold() < 1.000001 && std::fabs(config.threshold() - FLAGS_storage_threshold) > 0.000001) {
        char text[64];
        snprintf(text, sizeof(text), "%f", config.threshold());
        valid = valid && rpc::PassValidate("storage_threshold", config.threshold());
        changes.emplace_back("storage_threshold", text);
    }
    if (config.remove_period() != FLAGS_storage_remove_period) {
        valid = valid && valid_remove_period(config.remove_period());
        changes.emplace_back("storage_remove_period", config.remove_period());
    }
    // As with the platform timeout, 0 or less means that no interval was given.
    if (config.remove_interval_s() > 0 && config.remove_interval_s() != FLAGS_storage_remove_interval_s) {
        valid = valid && rpc::PositiveInteger("storage_remove_interval_s", config.remove_interval_s());
        changes.emplace_back("storage_remove_interval_s", std::to_string(config.remove_interval_s()));
    }
    if (!valid) {
        return SStatus(2, "SetCommandLineOption fail");
    }
    // The values have passed their checks by now, so a failure here comes from the flag itself,
    // such as an unknown name or a missing validator.
    for (const auto& [name, value] : changes) {
        if (SStatus s = set_reloadable_flag(name, value); !s.ok()) {
            return s;
        }
    }
    return SStatus();
}

void KyRecord::update_platform(const ky::record::PlatformOpRequest* request, ky::record::PlatformOpResponse* response) {
    KYLOG_INFO << "update platform: " << request->ShortDebugString();
    SStatus status = _apply_platform(request->info());
    // Saving comes after applying, so a refused platform never replaces the file's contents.
    if (status.ok()) {
        _save_platform(request->info());
    }
    ky_set_ky_record_error(response->mutable_context(), status);
}

// Answers from the running flags, not from the file, so the reply shows the values in force. The
// connect timeout is reported here although _apply_platform does not set it.
void KyRecord::query_platform(const ky::record::PlatformOpRequest*, ky::record::PlatformOpResponse* response) {
    ky::record::PlatformInfo* info = response->mutable_info();
    info->set_sid(FLAGS_sid);
    info->set_config_addr(FLAGS_config_addr);
    info->set_config_timeout_ms(FLAGS_config_timeout_ms);
    info->set_config_connect_timeout_ms(FLAGS_config_connect_timeout_ms);
    ky_set_ky_record_error(response->mutable_context(), SStatus());
}

void KyRecord::update_storage_config(const ky::record::StorageCfgOpRequest* request,
                                     ky::record::StorageCfgOpResponse* response) {
    SStatus status = _apply_storage_config(request->config());
    // The reply carries the configuration back when it was applied; after a refusal that field
    // stays unset and the file is not touched.
    if (status.ok()) {
        _save_storage_config(request->config());
        *response->mutable_config() = request->config();
    }
    ky_set_ky_record_error(response->mutable_context(), status);
}

void KyRecord::query_storage_config(const ky::record::StorageCfgOpRequest*,
                                    ky::record::StorageCfgOpResponse* response) {
    // Taken from the flags, so a setting that _apply_storage_config passed over shows the value
    // still in use.
    ky::record::StorageCfg* config = response->mutable_config();
    config->set_threshold(FLAGS_storage_threshold);
    config->set_save_days(FLAGS_storage_save_days);
    config->set_remove_period(FLAGS_storage_remove_period);
    config->set_remove_interval_s(FLAGS_storage_remove_interval_s);
}
