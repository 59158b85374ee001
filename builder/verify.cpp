#include "builder/verify.h"

#include <stdlib.h>
#include <string.h>

#include "builder/intake.h"
#include "builder/pe.h"
#include "builder/resources.h"
#include "builder/show.h"
#include "builder/stamper.h"
#include "core/scriptblock.h"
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

// A signer appends one WIN_CERTIFICATE: its length, revision 2.0 and type 2
// (PKCS#7 signed data), then the signature, aligned to 8 bytes. Where the
// table that the directory entry at data + entry points to starts, when it is
// such a certificate and ends the file (but for up to 7 zeros); kNotFound
// otherwise. What the signature says is not checked here.
constexpr unsigned kCertificateRevision = 0x200, kSignedData = 2, kAlignment = 8;

static size_t certificateTable(const char* data, size_t length, size_t entry)
{
    size_t at = littleEndian(data + entry, 4), size = littleEndian(data + entry + 4, 4);
    if (at > length || size > length - at || size <= kAlignment || length - at - size >= kAlignment) return kNotFound;
    for (size_t zero = at + size; zero < length; ++zero)
        if (data[zero] != '\0') return kNotFound;
    size_t certificate = littleEndian(data + at, 4);
    bool wellFormed = certificate > kAlignment && certificate <= size && size - certificate < kAlignment &&
                      littleEndian(data + at + 4, 2) == kCertificateRevision &&
                      littleEndian(data + at + 6, 2) == kSignedData;
    return wellFormed ? at : kNotFound;
}

static void notALauncher(const char* programName, const char* fileName)
{
    printError("%s: %s: not a launcher, or one whose template cannot be told\n", programName, fileName);
}

// FILE is compared with the launcher that the template makes of its script:
// both unsigned. Its script is found where the template's block stands (a
// script of any length), or, for a launcher of another template, by the filler
// behind it.
int verifyLauncher(const char* programName, const char* fileName, const char* templateName,
                   char* (*installedTemplate)(const char* name))
{
    char *data = nullptr, *reference = nullptr, *installed = nullptr;
    size_t length = 0, referenceLength = 0;
    int status = kNotVerified;
    if (readFile(fileName, &data, &length) != 0) return status;
    const char* build = buildOf(data, length);
    if (!templateName) templateName = build;
    if (templateName && (installed = installedTemplate(templateName))) templateName = installed;
    if (templateName && !installed && isBuildName(templateName)) {
        // No such template here: the places looked at are told.
    } else if (length > kImageLimit || !templateName) {
        notALauncher(programName, fileName);
    } else if (readFile(templateName, &reference, &referenceLength) == 0) {
        finishImage(reference, &referenceLength);  // the template unsigned
        PeFields fields = peFields(data, length);
        bool gui = fields.subsystem != kNotFound && littleEndian(data + fields.subsystem, 2) == kGuiSubsystem;
        // The checksum a signer or stamper wrote covers the whole file.
        bool checksumWrong = fields.checksum != kNotFound &&
                             littleEndian(data + fields.checksum, 4) != peChecksum(data, length, fields.checksum);
        size_t table = fields.security != kNotFound ? certificateTable(data, length, fields.security) : kNotFound;
        bool signed_ = table != kNotFound;
        if (signed_) {
            length = table;
            memset(data + fields.security, 0, 8);
            // A signer pads the file to 8 bytes before its table.
            while (length > referenceLength && length - referenceLength < kAlignment && data[length - 1] == '\0')
                --length;
        }
        size_t block = referenceLength <= length ? findBytes(reference, referenceLength, scriptBlock, kBlockSize)
                                                 : kNotFound;
        if (block != kNotFound) {
            const char* script = data + block;
            const char* end = static_cast<const char*>(memchr(script, '\0', kBlockSize));
            size_t rest = end ? size_t(end - script) : 0;
            // A script, then what stays of the block; or, in a file of the
            // template's length, a script whose block was changed behind it.
            bool launcher = rest > 0 && (length == referenceLength ||
                                         memcmp(end + 1, scriptBlock + rest + 1, kBlockSize - rest - 1) == 0);
            if (!launcher) block = kNotFound;
        }
        bool pristine = false;
        if (block == kNotFound) block = locateBlock(data, length, &pristine);
        if (block == kNotFound || pristine) {
            notALauncher(programName, fileName);
        } else {
            const char* script = data + block;
            size_t scriptLength = strlen(script);
            int stamped = stampInMemory(reference, &referenceLength, templateName, script, scriptLength, gui);
            // A launcher whose resources are the template's has its length;
            // another's icon and version information are read back and laid out
            // as a writer lays them out in the template's resources.
            int relaid = 0;
            if (stamped != 0 && stamped != kSignatureLeftOut) {
                // The template's fault is told.
            } else if (length != referenceLength &&
                       (relaid = relayIdentity(data, length, &reference, &referenceLength)) < 0) {
                notALauncher(programName, fileName);  // the template has no resource section at its end
            } else {
                if (fields.checksum != kNotFound && fields.checksum + 4 <= referenceLength)
                    memcpy(data + fields.checksum, reference + fields.checksum, 4);
                size_t offset = 0;
                while (offset < length && offset < referenceLength && data[offset] == reference[offset]) ++offset;
                bool matches = offset == length && length == referenceLength;
                // A checksum the bytes do not give is told when nothing else differs.
                if (matches && checksumWrong) {
                    matches = false;
                    offset = fields.checksum;
                }
                status = printTo(1, "%s: %s launcher (%s, %s, script of %lu bytes%s) of launchstamp %s: ", fileName,
                                 build ? build : "?", gui ? "GUI" : "console",
                                 signed_ ? "with a signature (not checked: osslsigncode verify or signtool verify "
                                           "/pa checks it)"
                                         : "unsigned",
                                 static_cast<unsigned long>(scriptLength),
                                 relaid > 0 ? ", icon and version read back" : "",
                                 versionOf(reference, referenceLength));
                if (status == 0)
                    status = matches ? printTo(1, "matches %s\n", templateName)
                                     : printTo(1, "differs at offset %lu from %s\n",
                                               static_cast<unsigned long>(offset), templateName);
                // Standard output failed: nothing was told (its message is out).
                status = status != 0 ? kNotVerified : matches ? 0 : 1;
            }
        }
    }
    free(data);
    free(reference);
    free(installed);
    return status;
}
