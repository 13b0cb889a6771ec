// What a renderer sends: its device description and its SOAP answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upnpdmc/libupnp/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const kv::upnpdmc::XmlLimits limits;
  std::string error;
  kv::upnpdmc::ParseRendererDescription(input, limits, &error);
  kv::upnpdmc::ParseSoapAnswer(input, limits, &error);
  return 0;
}
