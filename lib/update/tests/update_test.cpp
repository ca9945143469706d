/* The manifest reader, the installability check and the pointer file, on an eMMC image. */
#include <gtest/gtest.h>

#include <string>

#include <tizo_hal_version.h>
#include <update.h>
#include <update_stage.h>

#include "toolbox_storage_fixture.h"

using namespace toolbox_test;

namespace {

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

/* The file with the folders on its way. */
bool put(Storage* storage, const char* path, const Bytes& data) {
    TizoString* folder = tizo_string_alloc();
    path_extract_dirname(path, folder);
    // The folder has to exist before put_file runs, and a failure here skips the write. Tests put
    // the same path several times, so a folder that is already there must come back as FSE_OK too.
    const FS_Error made = path_recursive_create_dir(storage, tizo_string_get_cstr(folder));
    tizo_string_free(folder);
    return made == FSE_OK && put_file(storage, path, data);
}

// Hands over the text with its length, so a cut or empty text reaches the reader just as it
// stands. After false the manifest's fields are undefined and must not be looked at.
bool parse(UpdateManifest* manifest, const std::string& json) {
    return updater_manifest_init_from_memory(manifest, json.data(), json.size());
}

// An ASSERT inside a test body returns from that lambda alone; a body that did not run to its end
// shows here, with its crash message and log.
void expect_finished(const TizoTestResult& r) {
    EXPECT_TRUE(r.finished) << r.crash_message << "\n" << r.log;
}

} // namespace

TEST(UpdateManifest, ReadsTheKeysAndRefusesWhatCannotBeTrusted) {
    expect_finished(tizo_test_run([] {
        json_use_firmware_heap();
        UpdateManifest* m = updater_manifest_alloc();
        // Values at the edge of what is accepted: 4294967295 is the largest number allowed, "./"
        // may stand inside a path, and "a..b.rps" has its dots within a name rather than as a ".."
        // folder. The key "updater_sil_radio_fw" is left out on purpose for the checks of an empty
        // path below.
        ASSERT_TRUE(parse(m,
            R"({"version":1,"target":263,"updater_stage":"stage.bin","updater_stage_crc32":4294967295,)"
            R"("updater_resources":"res/./resources.tar","updater_sil_fw":"a..b.rps","updater_dfu":"fw.dfu",)"
            R"("update_name":"1.2.3","security_flags":"3"})"));
        EXPECT_EQ(updater_manifest_get_version(m), 1u);
        // 263 is 0x107 and the getter returns a uint8_t, so 263 - 256 = 7 is left.
        EXPECT_EQ(updater_manifest_get_target(m), 7u) << "the low byte of the target";
        EXPECT_EQ(updater_manifest_get_updater_stage_crc32(m), 0xFFFFFFFFu);
        EXPECT_EQ(updater_manifest_get_security_flags(m), 0u) << "a text where a number belongs reads as 0";
        EXPECT_STREQ(tizo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPath917Radio)), "");
        // Changes the paths inside the manifest itself: the getters return joined paths from here
        // on, so the check of the bare empty path has to come before it.
        updater_manifest_prefix_paths(m, "/ext/update/staging");
        EXPECT_STREQ(tizo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathStage)), "/ext/update/staging/stage.bin");
        EXPECT_STREQ(tizo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPath917)), "/ext/update/staging/a..b.rps");
        EXPECT_STREQ(tizo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPath917Radio)), "") << "empty stays empty";
        EXPECT_STREQ(tizo_string_get_cstr(updater_manifest_get_name(m)), "1.2.3") << "the name is not a path";
        // 5 is one past UpdateManifestPathDfu, the last selector.
        EXPECT_EQ(updater_manifest_get_path(m, (UpdateManifestPath)5), nullptr);

        // Three groups: texts that are not one whole JSON object, numbers outside 0 to 4294967295
        // or with a fraction (4294967296 is one too many), and paths. "x/.." would lead no further
        // than the manifest's own folder and is refused all the same. The raw strings leave the
        // escapes to the JSON reader, so the last two paths hold a real newline and a real tab.
        const char* refused[] = {
            "not json", "[1]", R"({"version":1)",
            R"({"version":-1})", R"({"version":1.5})", R"({"updater_stage_crc32":4294967296})", R"({"target":1e300})",
            R"({"updater_stage":"../stage.bin"})", R"({"updater_dfu":"/ext/fw.dfu"})", R"({"updater_resources":"a/../../b"})",
            R"({"updater_sil_fw":"a\\b"})", R"({"updater_sil_radio_fw":"1:/x"})", R"({"updater_stage":"x/.."})",
            R"({"updater_stage":"..\n"})", R"({"updater_resources":"a\tb"})",
        };
        for(const char* json : refused) {
            // A new manifest for each text, since a refused one leaves its fields undefined.
            // EXPECT does not return, so the free below is reached after a mismatch as well.
            UpdateManifest* other = updater_manifest_alloc();
            EXPECT_FALSE(parse(other, json)) << json;
            updater_manifest_free(other);
        }
        updater_manifest_free(m);
        updater_manifest_free(nullptr);
    }));
}

TEST(UpdateConfig, LoadChecksVersionTargetAndStage) {
    expect_finished(run_with_storage([](Storage* storage) {
        json_use_firmware_heap();
        const Bytes stage = bytes("stage image bytes");
        const uint32_t crc = crc32_calc_buffer(0, stage.data(), stage.size());
        const unsigned target = tizo_hal_version_get_hw_target();
        ASSERT_TRUE(put(storage, "/ext/u/stage.bin", stage));
        // The extra text is pasted in as it is, so it has to bring its own leading comma. Both
        // numbers are unsigned, which keeps a CRC with its top bit set from being printed as a
        // negative number.
        auto manifest = [&](const std::string& extra, unsigned crc_value, unsigned target_value) {
            return R"({"version":1,"target":)" + std::to_string(target_value) + R"(,"updater_stage_crc32":)" +
                   std::to_string(crc_value) + extra + "}";
        };
        // Each case is meant to fail for one reason. target + 256 passes because just the low byte
        // is compared, while target + 1 does not. "../u/stage.bin" names the real stage file, yet
        // the manifest is refused before the stage is looked for. The text with "target" alone has
        // version 0 and no stage, and the version is what gets reported. The last one is valid
        // JSON whose name alone fills the 2047 bytes, so its size is what refuses it.
        const struct {
            std::string json;
            UpdateConfigValidation expected;
        } cases[] = {
            {manifest(R"(,"updater_stage":"stage.bin")", crc, target), UpdateConfigValidationOK},
            {manifest(R"(,"updater_stage":"stage.bin")", crc, target + 256), UpdateConfigValidationOK},
            {manifest(R"(,"updater_stage":"stage.bin")", crc, target + 1), UpdateConfigValidationTargetMismatch},
            {manifest(R"(,"updater_stage":"stage.bin")", crc ^ 1, target), UpdateConfigValidationStageIntegrityError},
            {manifest(R"(,"updater_stage":"","updater_dfu":"fw","updater_resources":"r","updater_sil_fw":"a","updater_sil_radio_fw":"b")", crc, target),
                UpdateConfigValidationStageMissing},
            {manifest(R"(,"updater_stage":"none.bin")", crc, target), UpdateConfigValidationStageMissing},
            {manifest(R"(,"updater_stage":"../u/stage.bin")", crc, target), UpdateConfigValidationManifestInvalid},
            {R"({"target":0})", UpdateConfigValidationOutdatedManifestVersion},
            {"", UpdateConfigValidationManifestInvalid},
            {manifest(R"(,"updater_stage":"stage.bin","update_name":")" + std::string(UPDATE_MANIFEST_SIZE_MAX, 'x') + "\"", crc, target),
                UpdateConfigValidationManifestInvalid},
        };
        // One configuration serves all the loads, so this also checks that a load is not affected
        // by the result of the one before.
        UpdateConfig* config = update_config_alloc();
        for(const auto& c : cases) {
            ASSERT_TRUE(put(storage, "/ext/u/update.json", bytes(c.json)));
            EXPECT_EQ(update_config_load(config, "/ext/u/update.json"), c.expected) << c.json.substr(0, 200);
        }
        // The folder is missing as well as the file, and the answer is still the invalid path, not
        // UpdateConfigValidationManifestFolderNotFound.
        EXPECT_EQ(update_config_load(config, "/ext/none/update.json"), UpdateConfigValidationManifestPathInvalid);
        // The file on the volume is still the oversized one of the last case, and the manifest
        // handed out is that of the last load, so a good file has to be written and loaded again
        // before its paths are read.
        ASSERT_TRUE(put(storage, "/ext/u/update.json", bytes(cases[0].json)));
        ASSERT_EQ(update_config_load(config, "/ext/u/update.json"), UpdateConfigValidationOK);
        EXPECT_STREQ(tizo_string_get_cstr(updater_manifest_get_path(update_config_get_manifest(config), UpdateManifestPathStage)),
            "/ext/u/stage.bin");
        update_config_free(config);
        EXPECT_STREQ(update_config_validation_get_error_str(UpdateConfigValidationStageIntegrityError), "Stage integrity error");
        // 11 is one past UpdateConfigValidationUnspecifiedError, the last value of the table.
        EXPECT_STREQ(update_config_validation_get_error_str((UpdateConfigValidation)11), "Unknown error code");
    }));
}

TEST(UpdateConfig, PointerFileHoldsExactlyTheManifestPath) {
    expect_finished(run_with_storage([](Storage* storage) {
        // "{}" would not pass update_config_load, as its version reads as 0. The pointer is
        // written even so: the writer looks at the path and at the file being there, and a caller
        // has to validate the manifest itself.
        ASSERT_TRUE(put(storage, "/ext/update/staging/update.json", bytes("{}")));
        ASSERT_TRUE(update_config_write_pointer_file(storage, "/ext/update/staging/update.json"));
        EXPECT_EQ(get_text(storage, UPDATE_POINTER_FILE_PATH), "/ext/update/staging/update.json");
        EXPECT_EQ(get_text(storage, UPDATE_POINTER_FILE_PATH).size(), 31u);

        EXPECT_FALSE(update_config_write_pointer_file(storage, "/ext/update/none.json"));
        ASSERT_TRUE(put(storage, "/ext/extra/update.json", bytes("{}")));
        // Followed step by step this path ends at "/ext/extra/update.json", which was just
        // written. The refusal therefore comes from the ".." in it and not from a missing file.
        EXPECT_FALSE(update_config_write_pointer_file(storage, "/ext/extra/../update/staging/../../extra/update.json"))
            << "not a path the boot path can follow";
        EXPECT_EQ(get_text(storage, UPDATE_POINTER_FILE_PATH), "/ext/update/staging/update.json") << "kept when refused";
    }));
}

namespace {

/* A directory of channels; each version is (version, changelog, files), each file
 * (target, url, type, sha256). */
std::string file_entry(const std::string& target, const std::string& url, const std::string& type, const std::string& sha) {
    // The three builders paste their arguments in without JSON escaping, so a quote or a backslash
    // in one would break the text. Several entries are joined by the caller with commas.
    return R"({"target":")" + target + R"(","url":")" + url + R"(","type":")" + type + R"(","sha256":")" + sha + R"("})";
}

std::string version_entry(const std::string& version, const std::string& changelog, const std::string& files) {
    return R"({"version":")" + version + R"(","changelog":")" + changelog + R"(","files":[)" + files + "]}";
}

std::string channel_entry(const std::string& id, const std::string& versions) {
    return R"({"id":")" + id + R"(","versions":[)" + versions + "]}";
}

// Holds copies of the strings, which stay valid after the metadata they came from is released.
struct Selection {
    bool found;
    UpdateDirectoryResult result;
    std::string version, url, sha256, changelog, id;
};

Selection select(const std::string& json, const char* type = UPDATE_FILE_TYPE_PLAIN) {
    UpdateMetadata m;
    update_metadata_init(&m);
    // A marker that tells "left alone" from "set to empty": it must survive a search without a
    // match, and must be gone after a match whose changelog is "".
    tizo_string_set_str(m.changelog, "left from before");
    Selection s;
    // The same text is read through both entry points, whose answers should agree. The strings
    // copied below are those left after the second call.
    s.result = update_parser_metadata_read_text(json.data(), json.size(), "release", type, &m);
    s.found = update_parser_metadata_parse_text(json.data(), json.size(), "release", type, &m);
    s.version = tizo_string_get_cstr(m.version);
    s.url = tizo_string_get_cstr(m.url);
    s.sha256 = tizo_string_get_cstr(m.sha256);
    s.changelog = tizo_string_get_cstr(m.changelog);
    s.id = tizo_string_get_cstr(m.id);
    update_metadata_deinit(&m);
    return s;
}

} // namespace

TEST(UpdateDirectory, SelectsTheLastMatchingBundleOfTheChannelTargetAndKind) {
    expect_finished(tizo_test_run([] {
        json_use_firmware_heap();
        // The directory spells a target as text, "f" and the number, so target 7 is "f7"; the
        // manifest has the bare number.
        const std::string me = "f" + std::to_string(tizo_hal_version_get_hw_target());
        const std::string other = "f" + std::to_string(tizo_hal_version_get_hw_target() + 1);
        const std::string v1 = version_entry("1.0.0", "first", file_entry(me, "http://h/1", UPDATE_FILE_TYPE_PLAIN, "aa"));
        // The first file is for another target and the second for this one, so the target has to
        // be compared for each file and not once for the version.
        const std::string v2 = version_entry("1.1.0", "", file_entry(other, "http://h/x", UPDATE_FILE_TYPE_PLAIN, "xx") + "," +
                                                              file_entry(me, "http://h/2", UPDATE_FILE_TYPE_PLAIN, "bb"));
        const std::string signed_only = version_entry("2.0.0", "s", file_entry(me, "http://h/s", UPDATE_FILE_TYPE_SIGNED, "cc"));

        Selection s = select(R"({"channels":[)" + channel_entry("release", v1 + "," + v2) + "]}");
        EXPECT_TRUE(s.found);
        EXPECT_EQ(s.version, "1.1.0");
        EXPECT_EQ(s.url, "http://h/2");
        EXPECT_EQ(s.sha256, "bb");
        EXPECT_EQ(s.changelog, "") << "an empty changelog clears the earlier one";
        EXPECT_EQ(s.id, "release");

        s = select(R"({"channels":[)" + channel_entry("release", v1 + "," + signed_only) + "]}");
        EXPECT_EQ(s.url, "http://h/1") << "a bundle of the other kind is passed over";
        s = select(R"({"channels":[)" + channel_entry("release", v1 + "," + signed_only) + "]}", UPDATE_FILE_TYPE_SIGNED);
        EXPECT_EQ(s.url, "http://h/s");

        // The order in the text decides, not the version number: 1.0.0 in the last channel wins
        // over 1.1.0 in the first.
        s = select(R"({"channels":[)" + channel_entry("release", v2) + "," + channel_entry("beta", signed_only) + "," +
                   channel_entry("release", v1) + "]}");
        EXPECT_EQ(s.url, "http://h/1") << "both channels of the id are searched, the later wins";

        /* A directory with nothing for this device, and text that is no directory at all: a
         * download cut short, whose whole JSON would have matched. */
        const std::string whole = R"({"channels":[)" + channel_entry("release", v1) + "]}";
        // What separates the two results is whether the text is whole JSON: "[]" is, though it is
        // no directory. Ids are compared with their case, so "Release" is another channel. A
        // "release" channel whose versions are an object gives no match even with a good one after
        // it. Without its last brace the text still holds the full bundle entry, and is refused
        // nonetheless.
        const struct {
            std::string text;
            UpdateDirectoryResult result;
        } nothing[] = {
            {R"({"versions":[]})", UpdateDirectoryResultNoMatch},
            {R"({"channels":{"id":"release"}})", UpdateDirectoryResultNoMatch},
            {R"({"channels":[)" + channel_entry("Release", v1) + "]}", UpdateDirectoryResultNoMatch},
            {R"({"channels":[{"id":"release","versions":{}},)" + channel_entry("release", v1) + "]}", UpdateDirectoryResultNoMatch},
            {"[]", UpdateDirectoryResultNoMatch},
            {"{\"channels\":[", UpdateDirectoryResultUnreadable},
            {whole.substr(0, whole.size() - 1), UpdateDirectoryResultUnreadable},
            {whole.substr(0, 40), UpdateDirectoryResultUnreadable},
            {"", UpdateDirectoryResultUnreadable},
        };
        // Shows that the whole text does match, so the cut ones in the table fail because of the
        // cut.
        EXPECT_EQ(select(whole).result, UpdateDirectoryResultFound);
        for(const auto& c : nothing) {
            s = select(c.text);
            EXPECT_FALSE(s.found) << c.text;
            EXPECT_EQ(s.result, c.result) << c.text;
            EXPECT_EQ(s.changelog, "left from before") << "untouched without a match";
        }
    }));
}

TEST(UpdateDirectory, DirectoryFileIsReadWithinItsCap) {
    expect_finished(run_with_storage([](Storage* storage) {
        json_use_firmware_heap();
        const std::string me = "f" + std::to_string(tizo_hal_version_get_hw_target());
        std::string json = R"({"channels":[)" +
                           channel_entry("release", version_entry("3.0", "c", file_entry(me, "http://h/3", UPDATE_FILE_TYPE_PLAIN, "dd"))) +
                           "]}";
        UpdateMetadata m;
        update_metadata_init(&m);
        ASSERT_TRUE(put(storage, UPDATE_DIRECTORY_PATH, bytes(json)));
        EXPECT_TRUE(update_parser_metadata_parse(UPDATE_DIRECTORY_PATH, "release", UPDATE_FILE_TYPE_PLAIN, &m));
        EXPECT_STREQ(tizo_string_get_cstr(m.url), "http://h/3");
        // The spaces go in before the closing brace, where JSON allows them. The text stays valid
        // with the same bundle in it, and so the size is the one thing left to refuse.
        json.insert(json.size() - 1, std::string(UPDATE_DIRECTORY_SIZE_MAX, ' '));
        ASSERT_TRUE(put(storage, UPDATE_DIRECTORY_PATH, bytes(json)));
        EXPECT_FALSE(update_parser_metadata_parse(UPDATE_DIRECTORY_PATH, "release", UPDATE_FILE_TYPE_PLAIN, &m)) << "over the cap";
        ASSERT_TRUE(put(storage, UPDATE_DIRECTORY_PATH, Bytes()));
        EXPECT_FALSE(update_parser_metadata_parse(UPDATE_DIRECTORY_PATH, "release", UPDATE_FILE_TYPE_PLAIN, &m)) << "empty";
        EXPECT_FALSE(update_parser_metadata_parse("/ext/update/none.json", "release", UPDATE_FILE_TYPE_PLAIN, &m));
        update_metadata_deinit(&m);

        // Each field gets its own value, so that two swapped bytes would show in the text. Bytes
        // 12 to 15 are build, security, minor and major; bytes 44 to 47 are patch, customer, ROM
        // and chip.
        Bytes header(64, 0);
        header[12] = 5, header[13] = 1, header[14] = 2, header[15] = 3;
        header[44] = 4, header[45] = 0, header[46] = 0x1b, header[47] = 0xb1;
        ASSERT_TRUE(put(storage, "/ext/fw.rps", header));
        // 46 bytes hold the first four version bytes in full but just two of the four at offset
        // 44, so it is the second read that comes up short.
        ASSERT_TRUE(put(storage, "/ext/short.rps", Bytes(46, 0)));
        File* file = storage_file_alloc(storage);
        UpdaterRpsFwVersion version;
        UpdaterRpsExtFwVersion ext;
        ASSERT_TRUE(storage_file_open(file, "/ext/fw.rps", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(updater_rps_read_version(file, &version, &ext));
        storage_file_close(file);
        TizoString* text = tizo_string_alloc();
        updater_rps_format_version(&version, &ext, text);
        // Chip 0xb1 and ROM 0x1b run together as "b11b", then major 3, minor 2, security 1, patch
        // 4, customer 0 and build 5.
        EXPECT_STREQ(tizo_string_get_cstr(text), "b11b.3.2.1.4.0.5");
        tizo_string_free(text);
        // The same File is opened a second time, which is why it was closed after the first image.
        ASSERT_TRUE(storage_file_open(file, "/ext/short.rps", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_FALSE(updater_rps_read_version(file, &version, &ext));
        storage_file_close(file);
        storage_file_free(file);
    }));
}

TEST(UpdateStage, TheDoneListReadsBackAndSkipsWhatItDoesNotKnow) {
    // The full list is (1 << 7) - 1 = 0x7F, one bit for each of the seven parts. Unknown names and
    // the empty one between two commas are passed over without ending the list, and "firm" does
    // not count as "firmware".
    const struct {
        const char* text;
        UpdateStageParts parts;
    } cases[] = {
        {"", 0},
        {"firmware", 1u << UpdateStagePartFirmware},
        {"radio,resources_unpacked", (1u << UpdateStagePartRadio) | (1u << UpdateStagePartResourcesUnpacked)},
        /* A name is matched whole: "resources" is not a prefix of "resources_unpacked". */
        {"resources", 1u << UpdateStagePartResources},
        {"format,firmware,radio,application,resources_unpacked,resources,resources_moving", (1u << UpdateStagePartCount) - 1},
        {"firmware,bogus,,application", (1u << UpdateStagePartFirmware) | (1u << UpdateStagePartApplication)},
        {"firm", 0},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(update_stage_parts_parse(c.text), c.parts) << c.text;
        // The longest list, all seven names with six commas, takes 79 characters and the
        // terminator, so 128 leaves room. The sets are compared and not the texts, because "bogus"
        // is dropped on the way.
        char text[128];
        ASSERT_TRUE(update_stage_parts_format(c.parts, text, sizeof(text)));
        EXPECT_EQ(update_stage_parts_parse(text), c.parts) << text;
    }
    // "firmware,radio" needs 14 characters and a terminator, 15 bytes in all. In 12 bytes the
    // first name fits and the second does not, and no comma is left behind the first.
    char small[12];
    EXPECT_FALSE(update_stage_parts_format((1u << UpdateStagePartFirmware) | (1u << UpdateStagePartRadio), small, sizeof(small)));
    EXPECT_STREQ(small, "firmware") << "what fits, never a part of a name";
    // No text at all reads as the empty set, the same as "".
    EXPECT_EQ(update_stage_parts_parse(nullptr), 0u);
}

