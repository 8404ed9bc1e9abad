#pragma once
// What a recorder announces about a file it finished (an archive segment, an MP4 file).

#include "mediakit/Common/MediaSource.h"

#include <cstdint>
#include <ctime>
#include <string>

namespace mediakit {

class RecordInfo : public MediaTuple {
public:
    time_t start_time = 0;  // when the file was begun, seconds since the epoch
    float time_len = 0;     // seconds of media in the file
    uint64_t file_size = 0;
    std::string file_path;  // the file on disk
    std::string file_name;  // its name below folder
    std::string folder;     // the recorder's root
    std::string url;        // app/stream/file_name
};

}  // namespace mediakit
