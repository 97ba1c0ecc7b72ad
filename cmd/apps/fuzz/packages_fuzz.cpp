// Fuzz target: one packages message as the system image would queue it. The
// input's first line is the message's text; the rest is the memory object
// attached. readPackages must take it in or skip it, never crash; what it
// takes in is an app whose package writes back to the same files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cmd/apps/image.h"
#include "sdk/zem/channel.h"
#include "sdk/zem/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t newline = in.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string_view record = in.substr(0, newline), contents = in.substr(newline + 1);

    auto ends = zem::NewChannel();
    if (!ends) abort();
    zem::OwnedHandle writer(ends->first), reader(ends->second);
    auto memory = zem::CreateMemory(contents.size() + 1);
    if (!memory) abort();
    zem::OwnedHandle object(*memory);
    if (!contents.empty()) {
        auto view = zem::Mapping::Map(object.Get(), int64_t(contents.size()), true);
        if (!view) abort();
        std::memcpy(view->data(), contents.data(), contents.size());
    }
    const zem::Handle attached[] = {object.Get()};
    if (zem::WriteMsg(writer.Get(), record, attached)) (void)object.Release();
    writer.Reset();

    for (const auto& app : apps::readPackages(std::move(reader))) {
        if (app.Name.empty()) abort();
    }
    return 0;
}
