/* Slots of Lottie documents for a renderer that does not know them: overrides merged into the
 * document's "slots" object, and every property that names a slot ({"sid": id}) replaced by
 * that slot's "p" value. On the service thread (cJSON). */
#pragma once

#include <string>

/* The document with its slots resolved into *out. overrides may be NULL. False when the
 * document is not a JSON object, or overrides is given and is not an object of slot ids each
 * with a "p" value, or names no slot of the document. */
bool lottie_slots_resolve(const std::string& document, const char* overrides, std::string* out);
