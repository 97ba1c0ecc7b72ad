/*
 * Reads and writes app packages as a fixed sequence of four tar entries. Both directions walk
 * packageSuffixes, so its order is the archive's order. Unpackage takes the app's name from the
 * first entry and holds the others to it, turning every failure into an ErrPackage with details.
 */
#include "update/package.h"

#include <fmt/format.h>

#include "codesign/codesign.h"
#include "manifest/fields.h"
#include "platform/encoding.h"
#include "update/errors.h"
#include "update/ustar.h"

namespace update {

namespace {

platform::Error packageError(std::string_view what) {
    // WrapAs replaces the text but keeps ErrPackage findable with Is.
    return ErrPackage.WrapAs(fmt::format("{}: {}", ErrPackage.Message(), what));
}

std::string quoted(std::string_view s) { return fmt::format("{:?}", s); }

}  // namespace

platform::Result<AppFiles> Unpackage(std::span<const uint8_t> archive) {
    ustar::Reader reader(archive);
    AppFiles app;
    std::vector<uint8_t>* contents[] = {&app.Executable, &app.Signature, &app.Manifest, &app.ManifestSig};
    for (size_t i = 0; i < packageSuffixes.size(); ++i) {
        auto entry = reader.Next();
        if (!entry) return platform::Fail(packageError(entry.error().Message()));
        if (i == 0) {
            app.Name = entry->Name;
            if (!manifest::ValidName(app.Name)) return platform::Fail(packageError("named " + quoted(app.Name)));
        }
        // Type and size are checked before the content is read and copied. For the first entry the
        // suffix is empty, so the name comparison always holds and only these two checks count.
        if (entry->Name != app.Name + std::string(packageSuffixes[i]) || !entry->Regular() ||
            entry->Size > MaxPackage)
            return platform::Fail(packageError("unexpected " + quoted(entry->Name)));
        auto content = reader.Content();
        if (!content) return platform::Fail(packageError(content.error().Message()));
        contents[i]->assign(content->begin(), content->end());
    }
    auto more = reader.Next();
    // Only a clean end of archive passes; another entry or a read error after the fourth both give
    // this message.
    if (more || !more.error().Is(platform::ErrEOF)) return platform::Fail(packageError("more than an app"));
    return app;
}

platform::Result<std::vector<uint8_t>> Package(std::string_view name,
                                               const std::map<std::string, std::vector<uint8_t>>& files) {
    // Pointers into the caller's map; gathering them first means a missing file fails before
    // anything is written.
    std::vector<const std::vector<uint8_t>*> entries;
    for (auto suffix : packageSuffixes) {
        auto f = files.find(fmt::format("{}{}", name, suffix));
        if (f == files.end()) return platform::Fail(platform::Error::New(fmt::format("no {}{}", name, suffix)));
        entries.push_back(&f->second);
    }
    std::vector<uint8_t> out;
    ustar::Writer writer(out);
    for (size_t i = 0; i < entries.size(); ++i)
        TRY(writer.Add(fmt::format("{}{}", name, packageSuffixes[i]), *entries[i]));
    writer.Close();
    return out;
}

std::string Hash(std::span<const uint8_t> data) { return platform::HexEncode(codesign::SHA256(data)); }

}  // namespace update
