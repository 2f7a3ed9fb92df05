// The whole JSON layer: the encoder and the two decoders.
#pragma once

#include "json/decode_record.h"
#include "json/parse_object.h"
#include "json/value.h"
#include "json/writer.h"
