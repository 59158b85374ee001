#include "builder/verify.h"

#include <stdlib.h>
#include <string.h>

#include "builder/intake.h"
#include "builder/pe.h"
#include "builder/show.h"
#include "builder/stamper.h"
#include "core/text.h"
#include "platform/message.h"

const char* buildOf(const char* data, size_t length)
{
    if (length > 4 && memcmp(data, "\x7f" "ELF", 4) == 0) return "native";
    if (peFields(data, length).checksum == kNotFound) return nullptr;
    unsigned machine = littleEndian(data + littleEndian(data + 0x3c, 4) + 4, 2);
    return machine == 0x14c ? "win32" : machine == 0x8664 ? "win64" : machine == 0xaa64 ? "arm64" : nullptr;
}

// The version a program file says it is: its --version line, cut out of data
// in place; "?" when it holds none.
static const char* versionOf(char* data, size_t length)
{
    static const char kLine[] = "\0launchstamp ";
    for (size_t from = 0, at; (at = findBytes(data + from, length - from, kLine, sizeof kLine - 1)) != kNotFound;) {
        char* version = data + from + at + sizeof kLine - 1;
        from += at + 1;
        char* end = static_cast<char*>(memchr(version, '\n', data + length - version));
        if (end && *version >= '0' && *version <= '9') {
            *end = '\0';
            return version;
        }
    }
    return "?";
}

// FILE is compared with the launcher that the template makes of its script:
// both unsigned, with the checksums their bytes make.
int verifyLauncher(const char* programName, const char* fileName, const char* templateName,
                   char* (*installedTemplate)(const char* name))
{
    char *data = nullptr, *reference = nullptr, *installed = nullptr;
    size_t length = 0, referenceLength = 0;
    int status = kNotVerified;
    if (readFile(fileName, &data, &length) != 0) return status;
    bool pristine = true;
    size_t block = length <= kImageLimit ? locateBlock(data, length, &pristine) : kNotFound;
    const char* build = buildOf(data, length);
    if (!templateName) templateName = build;
    if (templateName && (installed = installedTemplate(templateName))) templateName = installed;
    if (templateName && !installed && isBuildName(templateName)) {
        // No such template here: the places looked at are told.
    } else if (block == kNotFound || pristine || !templateName) {
        printError("%s: %s: not a launcher, or one whose template cannot be told\n", programName, fileName);
    } else if (readFile(templateName, &reference, &referenceLength) == 0) {
        PeFields fields = peFields(data, length);  // where they stand does not change below
        bool gui = fields.subsystem != kNotFound && littleEndian(data + fields.subsystem, 2) == kGuiSubsystem;
        const char* script = data + block;
        size_t scriptLength = strlen(script);
        int stamped = stampInMemory(reference, &referenceLength, templateName, script, scriptLength, gui);
        if (stamped == 0 || stamped == kSignatureLeftOut) {
            bool signed_ = finishImage(data, &length);
            // A signer pads the file to 8 bytes before its table.
            while (signed_ && length > referenceLength && length - referenceLength < 8 && data[length - 1] == '\0')
                --length;
            // The checksum follows from the other bytes: the first that differs is told.
            if (fields.checksum != kNotFound && fields.checksum + 4 <= referenceLength)
                memcpy(data + fields.checksum, reference + fields.checksum, 4);
            size_t offset = 0;
            while (offset < length && offset < referenceLength && data[offset] == reference[offset]) ++offset;
            bool matches = offset == length && length == referenceLength;
            status = printTo(1, "%s: %s launcher (%s, %s, script of %lu bytes) of launchstamp %s: ", fileName,
                             build ? build : "?", gui ? "GUI" : "console", signed_ ? "signed" : "unsigned",
                             static_cast<unsigned long>(scriptLength), versionOf(reference, referenceLength));
            if (status == 0)
                status = matches ? printTo(1, "matches %s\n", templateName)
                                 : printTo(1, "differs at offset %lu from %s\n", static_cast<unsigned long>(offset),
                                           templateName);
            if (status == 0) status = matches ? 0 : 1;
        }
    }
    free(data);
    free(reference);
    free(installed);
    return status;
}
