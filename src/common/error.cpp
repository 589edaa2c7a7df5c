/*
 * Joins an Error's chain of texts into one line with ": ", e.g. {"a", "b", "c"} gives "a: b: c".
 */
#include "common/error.h"

namespace tarvio {

std::string Error::display() const {
    std::string out;
    for (std::size_t i = 0; i < m_chain.size(); ++i) {
        if (i > 0) {
            out += ": ";
        }
        out += m_chain[i];
    }
    return out;
}

}  // namespace tarvio
