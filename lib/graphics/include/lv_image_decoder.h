/* Image decoders and the cache of decoded images. Decoders are asked newest first; an image
 * descriptor in memory that no decoder claims is drawn as it is. */
#pragma once

#include "lv_draw.h"
#include "lv_fs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LV_IMAGE_SRC_VARIABLE, /* an lv_image_dsc_t or lv_draw_buf_t */
    LV_IMAGE_SRC_FILE,     /* a path */
    LV_IMAGE_SRC_SYMBOL,
    LV_IMAGE_SRC_UNKNOWN,
} lv_image_src_t;

typedef struct {
    bool stretch_area;
    bool use_indexed; /* indexed images may stay indexed */
    bool premultiply;
    bool no_cache;    /* neither take the image from the cache nor put it there */
    bool flush_cache;
} lv_image_decoder_args_t;

typedef lv_result_t (*lv_image_decoder_info_f_t)(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                                 lv_image_header_t* header);
typedef lv_result_t (*lv_image_decoder_open_f_t)(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc);
/* Decodes the next rows of full_area into dsc->decoded; decoded_area->y1 is LV_COORD_MIN on the
 * first call and the previous rows afterwards. LV_RESULT_INVALID when nothing is left. */
typedef lv_result_t (*lv_image_decoder_get_area_cb_t)(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                                      const lv_area_t* full_area, lv_area_t* decoded_area);
typedef void (*lv_image_decoder_close_f_t)(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc);

struct lv_image_decoder_t {
    lv_image_decoder_info_f_t info_cb;
    lv_image_decoder_open_f_t open_cb;
    lv_image_decoder_get_area_cb_t get_area_cb;
    lv_image_decoder_close_f_t close_cb;
    const char* name;
    void* user_data;
};

struct lv_image_decoder_dsc_t {
    lv_image_decoder_t* decoder;
    lv_image_decoder_args_t args;
    const void* src;
    lv_image_src_t src_type;
    lv_fs_file_t file; /* for the decoder's own use; the library never touches it */
    lv_image_header_t header;
    const lv_draw_buf_t* decoded; /* set by open (or by get_area, a few rows at a time) */
    const lv_color32_t* palette;
    uint32_t palette_size;
    const char* error_msg;
    void* user_data;
};

lv_image_src_t lv_image_src_get_type(const void* src);

lv_image_decoder_t* lv_image_decoder_create(void);
void lv_image_decoder_delete(lv_image_decoder_t* decoder);
void lv_image_decoder_set_info_cb(lv_image_decoder_t* decoder, lv_image_decoder_info_f_t info_cb);
void lv_image_decoder_set_open_cb(lv_image_decoder_t* decoder, lv_image_decoder_open_f_t open_cb);
void lv_image_decoder_set_get_area_cb(lv_image_decoder_t* decoder, lv_image_decoder_get_area_cb_t read_line_cb);
void lv_image_decoder_set_close_cb(lv_image_decoder_t* decoder, lv_image_decoder_close_f_t close_cb);

/* The header from the first decoder that claims src. */
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header);
/* Opens src with the first decoder that claims it (or takes it from the cache); args may be
 * NULL. Every successful open is paired with lv_image_decoder_close. */
lv_result_t lv_image_decoder_open(lv_image_decoder_dsc_t* dsc, const void* src, const lv_image_decoder_args_t* args);
lv_result_t lv_image_decoder_get_area(lv_image_decoder_dsc_t* dsc, const lv_area_t* full_area, lv_area_t* decoded_area);
void lv_image_decoder_close(lv_image_decoder_dsc_t* dsc);
/* Decoders call it on what they decoded. The renderer reads every stride and both alpha
 * forms, so only a requested premultiplication changes the buffer. */
lv_draw_buf_t* lv_image_decoder_post_process(lv_image_decoder_dsc_t* dsc, lv_draw_buf_t* decoded);

/* Forgets the decoded copy of src (NULL: of every image); an image in use goes when released. */
void lv_image_cache_drop(const void* src);

/* The decoded file images kept for drawing again hold at most this many bytes together (and at
 * most 16 of them) once nobody draws them: a larger one is given back as soon as it is drawn. */
#define LV_IMAGE_CACHE_BYTES (64u * 1024u)
/* Gives back every decoded image nobody draws now (the heap needs room); the bytes given back. */
size_t lv_image_cache_give_back(void);
/* The bytes the decoded images of the cache hold now, those being drawn included. */
size_t lv_image_cache_bytes(void);

/* Registers the decoder of ".png" files (to ARGB8888). */
void lv_libpng_init(void);

#ifdef __cplusplus
}
#endif
