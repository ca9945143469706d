/* Toolbox: small shared utilities with no global state — colours, CRC-32 and file digests,
 * hexadecimal text, paths, a recursive directory walker, integer parsing with range checks, a
 * block run-length codec, key/value output, value-to-index lookups, a one-pole low-pass filter,
 * and JSON key/value configuration files — and the start-up switch of the JSON library's
 * allocator. The functions that take a Storage or a File block on the storage service; the
 * others never block and may run on any thread. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <storage.h>
#include <tizo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Colours. As a little-endian u32 a Color reads 0xAARRGGBB. */
typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
} Color;

/* 0xRRGGBB (below 0x1000000, a crash otherwise) with alpha 0xFF. */
Color color_hex_to_rgb(uint32_t hex);
/* 0xRRGGBBAA. */
Color color_hexa_to_rgb(uint32_t hexa);
/* A 9-character text: a first character that is not examined (the "#") and exactly eight
 * hexadecimal digits RRGGBBAA. False, with out untouched, for anything else. */
bool color_parse_hexa_string(const char* text, Color* out);
/* Packs size 8-bit grey pixels into size / 2 bytes, pixel 2i in the low nibble of byte i and
 * pixel 2i+1 in the high nibble (the high nibble of each source pixel). */
void color_buf_l8_to_l4(uint8_t* destination, const uint8_t* source, size_t size);

/* CRC-32 of IEEE 802.3. crc is the result for the data before this buffer (0 to start). */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

typedef void (*Crc32ProgressCallback)(uint8_t progress, void* context);

/* CRC-32 of an open file from its start, read in 512-byte chunks until its size or a read of 0
 * bytes; progress (percent, may be NULL) is called after each chunk that ends on a multiple of
 * 512. The file must be open and seekable to 0 (a crash otherwise). Blocks on storage. */
uint32_t crc32_calc_file(File* file, Crc32ProgressCallback progress, void* context);

/* Digests of the file at path, opened on the given (closed) handle and closed again. False on
 * an open or read error; the storage error goes to file_error when it is given. Block on
 * storage. */
bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* file_error);
bool sha256_calc_file(File* file, const char* path, uint8_t output[32], FS_Error* file_error);
/* The same as 32 or 64 lower-case hexadecimal characters. */
bool md5_string_calc_file(File* file, const char* path, TizoString* output, FS_Error* file_error);
bool sha256_string_calc_file(File* file, const char* path, TizoString* output, FS_Error* file_error);

/* Resets output and appends each byte as two lower-case hexadecimal digits. */
void hex_bytes_to_string(const uint8_t* bytes, size_t length, TizoString* output);

/* Paths are "/"-separated; whitespace is blank, line feed, carriage return and tab. */

/* Trims whitespace at both ends, then trailing "/". */
void path_cleanup(TizoString* path);
/* Cleans path, then appends "/" and suffix trimmed of whitespace and then of "/" at both ends. */
void path_append(TizoString* path, const char* suffix);
/* output = path, then path_append(output, suffix). */
void path_concat(const char* path, const char* suffix, TizoString* output);
/* The cleaned path cut before its last "/" ("/ext" gives ""); the whole cleaned path when it
 * has no "/". */
void path_extract_dirname(const char* path, TizoString* dirname);
/* The part after the last "/" (the whole path when there is none). With trim_extension it is cut
 * before its last "." unless that "." is its first character. */
void path_extract_filename(const char* path, TizoString* filename, bool trim_extension);
/* The part after the last "/" and before the last "." of that part. */
void path_extract_filename_no_ext(const char* path, TizoString* filename);
/* Makes the directory and any missing parents; FSE_OK when it exists already. The volume roots
 * "/ext" and "/bkp" are never made. Blocks on storage. */
FS_Error path_recursive_create_dir(Storage* storage, const char* path);

/* Directory walker: every entry under a directory, each directory before its contents. */
typedef struct DirWalk DirWalk;

typedef enum : uint8_t {
    DirWalkOK = 0,
    DirWalkError = 1,
    DirWalkLast = 2,
} DirWalkResult;

/* Answers whether the entry is reported; rejected directories are still walked into. */
typedef bool (*DirWalkFilterCb)(const char* name, FileInfo* fileinfo, void* context);

DirWalk* dir_walk_alloc(Storage* storage);
void dir_walk_free(DirWalk* dir_walk);
/* Recursive by default. */
void dir_walk_set_recursive(DirWalk* dir_walk, bool recursive);
void dir_walk_set_filter_cb(DirWalk* dir_walk, DirWalkFilterCb cb, void* context);
/* Opens the directory to walk; blocks on storage. */
bool dir_walk_open(DirWalk* dir_walk, const char* path);
FS_Error dir_walk_get_error(DirWalk* dir_walk);
/* The next accepted entry as "<directory>/<name>" and its information (either may be NULL);
 * DirWalkLast after the last one. Blocks on storage. */
DirWalkResult dir_walk_read(DirWalk* dir_walk, TizoString* return_path, FileInfo* fileinfo);
void dir_walk_close(DirWalk* dir_walk);

/* Integer parsing. */
typedef enum : uint8_t {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

/* Leading whitespace and one sign are skipped; base 0 takes the base from the prefix ("0x" 16,
 * "0b" 2, "0" 8, else 10), base 2 to 36 uses that base (its own prefix, "0x" for 16 and "0b" for
 * 2, is skipped). On success value and end (after the last digit) are stored, each when given;
 * on an error neither is touched. Another base is a crash. */
StrintParseError strint_to_int32(const char* str, char** end, int32_t* value, uint8_t base);
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* value, uint8_t base);
StrintParseError strint_to_int64(const char* str, char** end, int64_t* value, uint8_t base);

/* Run-length coding of fixed-size blocks: runs of an opcode and data; opcode bit 7 set is a
 * literal run of (opcode & 0x7F) blocks that follow, bit 7 clear one block repeated (opcode)
 * times. A trailing part of the source shorter than one block is not encoded. False (length 0)
 * when the output does not fit the capacity. */
bool rle_compress(const uint8_t* source, size_t source_length, uint8_t* destination,
    size_t destination_capacity, size_t block_size, size_t* out_length);
/* False when the output does not fit the capacity or when a run is cut short by the end of the
 * source; nothing beyond the source is read. */
bool rle_decompress(const uint8_t* source, size_t source_length, uint8_t* destination,
    size_t destination_capacity, size_t block_size, size_t* out_length);

/* Key/value output: the key parts joined with sep, the value formatted, both handed to out. */
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    TizoString* key;
    TizoString* value;
    PropertyValueCallback out;
    char sep;
    bool last;
    void* context;
} PropertyValueContext;

/* The first key_parts variable arguments (texts) make the key; the value is format applied to
 * the remaining ones, or without a format the next argument as a text. */
void property_value_out(PropertyValueContext* ctx, const char* format, unsigned int key_parts, ...);

/* Index of the first entry equal to value (NULL entries never match); 0 when there is none. */
size_t value_index_string(const char* value, const char* const values[], size_t values_count);
/* The destination entry at the index of input among the source values; the first destination
 * entry when input is not there. */
const char* value_index_map_string(
    const char* const source[], const char* const destination[], size_t count, const char* input);

/* alpha * previous + (1 - alpha) * input. */
float dsp_low_pass(float input, float previous_output, float alpha);

/* Points the JSON library's allocator, which is global, at the firmware heap for every module
 * that parses or builds JSON. Called once at start-up before any thread uses JSON, and by test
 * harnesses before their bodies do: switching later would free with one allocator what the
 * other allocated. Any thread. */
void json_use_firmware_heap(void);

struct cJSON;
typedef enum : uint8_t {
    JsonParseStatusOk = 0,
    JsonParseStatusInvalid = 1, /* not one JSON value */
    JsonParseStatusTooLarge = 2, /* its tree would take more of the heap than one input may have */
    JsonParseStatusNotNow = 3, /* the heap cannot spare its tree at the moment: read it again later */
} JsonParseStatus;

/* Outside input (a request body, a file read from the card, a message from the network) parsed
 * into *root (the caller's, cJSON_Delete) within a budget of the firmware heap: the tree may take
 * memmgr_budget_input_limit and never the heap's reserve. NULL in *root unless Ok. On TooLarge the
 * log says so naming name, unless name is NULL or a budget was in force already (a request's,
 * whose owner answers the refusal). NotNow is a shortage of the moment, not the input's fault:
 * whatever holds the input keeps it as it is (the heap's guard logs the shortage). On any thread;
 * off the scheduler (a test's host thread) without the budget. */
JsonParseStatus json_parse(const char* text, size_t length, const char* name, struct cJSON** root);

/* The text of a string item from json_parse when it is whole as a C string; NULL for a missing
 * item, one of another type, and a string holding a NUL (\u0000), which read as a C string is
 * its part before the NUL. The reader of outside input takes strings through this. */
const char* json_text(const struct cJSON* item);
/* A string item's length in bytes, its NULs included (the bytes are all in valuestring); 0 for
 * anything else. For a reader that refuses a NUL with a reason of its own or takes any bytes. */
size_t json_string_length(const struct cJSON* item);

/* JSON configuration files: one object of numbers, texts and booleans. A read with a default
 * writes the default back when the key is missing or of another kind; the file is written when
 * the config is freed, only when something changed, by writing a temporary file beside it and
 * renaming that over it, so a cut never leaves a half-written file. */
typedef struct JsonConfig JsonConfig;

typedef enum : uint8_t {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1, /* key or content absent, a default was used */
    JsonConfigStatusError = 2, /* the file could not be opened, read or written (or, read, the heap
                                * could not take it now): nothing was written over it */
} JsonConfigStatus;

JsonConfig* json_config_alloc(void);
/* Reads the file (a config opened before is a crash). A missing or empty file, or one that is
 * not a JSON object, gives an empty object that will be written on free, and Missing; nothing is
 * created at this point. When the file is missing or damaged but the temporary file of an
 * interrupted write is whole, that is the content. Blocks on storage. */
JsonConfigStatus json_config_open(JsonConfig* config, const char* path);
/* Writes the file when something changed (Error when that fails), then frees everything. Blocks
 * on storage. */
JsonConfigStatus json_config_free(JsonConfig* config);
/* Ok with the value when the key holds one of the right kind; otherwise Missing, and with a
 * default (may be NULL) the default is stored under the key and into value. The config must be
 * open. */
JsonConfigStatus json_config_read_int(JsonConfig* config, const char* key, int32_t* value, const int32_t* default_value);
JsonConfigStatus json_config_read_number(JsonConfig* config, const char* key, float* value, const float* default_value);
JsonConfigStatus json_config_read_bool(JsonConfig* config, const char* key, bool* value, const bool* default_value);
JsonConfigStatus json_config_read_str(
    JsonConfig* config, const char* key, TizoString* value, const char* default_value);
/* Replace any member of that key by one at the end of the object. */
JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t value);
JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float value);
JsonConfigStatus json_config_write_bool(JsonConfig* config, const char* key, bool value);
JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* value);
/* One key in one call. The read never creates or changes the file; when the file cannot be
 * read it stores the default (if any) and answers Error. The writes answer the status of the
 * file write. Block on storage. */
JsonConfigStatus json_config_read_single_number(
    const char* path, const char* key, float* value, const float* default_value);
JsonConfigStatus json_config_write_single_int(const char* path, const char* key, int32_t value);
JsonConfigStatus json_config_write_single_number(const char* path, const char* key, float value);
JsonConfigStatus json_config_write_single_str(const char* path, const char* key, const char* value);

#ifdef __cplusplus
}
#endif
