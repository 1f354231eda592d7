// JSON for the service and its clients: a strict one-pass reader (reader.hpp), a writer
// (writer.hpp), and the codecs with the field tables from which every record's reader and writer
// are derived (codec.hpp). Other modules include this header, not the three parts.
#pragma once

#include "core/base/json/codec.hpp"
#include "core/base/json/reader.hpp"
#include "core/base/json/writer.hpp"
