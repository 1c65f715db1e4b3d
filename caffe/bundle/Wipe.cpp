/*
 * Zeroes memory through explicit_bzero before it is released; SecureBytes sends both its
 * destructor and its move assignment through clear(), which wipes, then frees.
 */
#include "bundle/Wipe.h"

#include <string.h>

#include <utility>

namespace caffe {
namespace bundle {

void Wipe(void* data, size_t size) {
    if (data && size) explicit_bzero(data, size);
}

void Wipe(std::string& text) {
    // The whole capacity: a shorter string may still hold older bytes.
    if (text.capacity() > 0) explicit_bzero(&text[0], text.capacity());
    text.clear();
}

SecureBytes::SecureBytes(size_t size) : m_data(new unsigned char[size]()), m_size(size) {}

SecureBytes::~SecureBytes() { clear(); }

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : m_data(std::move(other.m_data)), m_size(other.m_size) {
    // The move nulls the other pointer but not its size, which empty() reads.
    other.m_size = 0;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
    if (this != &other) {
        // Wipe first: the pointer assignment below frees the old buffer as it stands.
        clear();
        m_data = std::move(other.m_data);
        m_size = other.m_size;
        other.m_size = 0;
    }
    return *this;
}

void SecureBytes::clear() {
    Wipe(m_data.get(), m_size);
    m_data.reset();
    m_size = 0;
}

}  // namespace bundle
}  // namespace caffe
