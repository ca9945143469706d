/* Slots of Lottie documents for a renderer that does not know them: overrides merged into the
 * document's "slots" object, and every property that names a slot ({"sid": id}) replaced by
 * that slot's "p" value. Only the slots and the overrides are parsed into trees (within a
 * budget of the heap); the rest of the document is copied as it is. On the service thread
 * (cJSON). */
#pragma once

#include <string>

typedef enum {
    LottieSlotsStatusOk,
    /* The document is not a JSON object, or overrides is given and is not an object of slot ids
     * each with a "p" value, or names no slot of the document. */
    LottieSlotsStatusInvalid,
    /* Its slots' tree, or a slot's value printed, would take more of the heap than one input
     * may have (a heap budget), or the resolved document would pass its most. */
    LottieSlotsStatusNoMemory,
    /* The heap could not spare the slots' tree or a value printed at the moment. */
    LottieSlotsStatusNotNow,
} LottieSlotsStatus;

/* The document with its slots resolved into *out (Ok only), at most out_max bytes of it (past
 * that NoMemory: each use of a slot repeats its value). overrides may be NULL. */
LottieSlotsStatus lottie_slots_resolve(
    const std::string& document, const char* overrides, std::string* out, size_t out_max);
