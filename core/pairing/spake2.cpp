#include "core/pairing/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/util/error_kind.hpp"
#include "core/util/hkdf.hpp"

namespace tervik::pairing {

namespace {

using Point = std::array<std::uint8_t, SPAKE2_ELEMENT_LEN>;

void ensure_sodium() {
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
}

const char* kind_name(Spake2Error::Kind kind) {
  switch (kind) {
    case Spake2Error::Kind::WrongLength:
      return "WrongLength";
    case Spake2Error::Kind::BadSide:
      return "BadSide";
    case Spake2Error::Kind::CorruptMessage:
      return "CorruptMessage";
  }
  return "CorruptMessage";
}

Spake2Scalar reduce_wide(const std::uint8_t* wide) {
  Spake2Scalar s{};
  crypto_core_ed25519_scalar_reduce(s.data(), wide);
  return s;
}

// The identity element (x = 0, y = 1).
Point identity_point() {
  Point p{};
  p[0] = 1;
  return p;
}

// n·P for a point of the prime-order subgroup; the identity when n is zero.
// Fails only for a point outside the subgroup.
bool multiply(Point& out, const Spake2Scalar& n, const Point& p) {
  if (sodium_is_zero(n.data(), n.size())) {
    out = identity_point();
    return true;
  }
  return crypto_scalarmult_ed25519_noclamp(out.data(), n.data(), p.data()) == 0;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return d;
}

}  // namespace

Spake2Key::~Spake2Key() { sodium_memzero(bytes.data(), bytes.size()); }

Spake2Error::Spake2Error(Kind kind)
    : Error(ErrorKind::spake2, &raise_as, kind_name(kind), std::make_shared<const Kind>(kind)) {}

Spake2Scalar spake2_password_scalar(std::string_view password) {
  ensure_sodium();
  std::string h = hkdf_sha256("", password, SPAKE2_PASSWORD_INFO, SPAKE2_PASSWORD_HASH_LEN);
  // Big-endian hash bytes into a little-endian 64-byte number.
  std::array<std::uint8_t, 64> wide{};
  for (std::size_t i = 0; i < h.size(); ++i) wide[h.size() - 1 - i] = static_cast<std::uint8_t>(h[i]);
  Spake2Scalar s = reduce_wide(wide.data());
  sodium_memzero(wide.data(), wide.size());
  sodium_memzero(h.data(), h.size());
  return s;
}

Spake2 Spake2::start(std::string_view password) {
  ensure_sodium();
  std::array<std::uint8_t, SPAKE2_SCALAR_SEED_LEN> seed{};
  while (true) {
    randombytes_buf(seed.data(), seed.size());
    Spake2Scalar x = reduce_wide(seed.data());
    bool zero = sodium_is_zero(x.data(), x.size());
    sodium_memzero(x.data(), x.size());
    if (!zero) break;  // a zero scalar would send pw·S alone
  }
  Spake2 s = start_with_seed(password, seed);
  sodium_memzero(seed.data(), seed.size());
  return s;
}

Spake2 Spake2::start_with_seed(std::string_view password, std::span<const std::uint8_t, SPAKE2_SCALAR_SEED_LEN> seed) {
  ensure_sodium();
  Spake2 s;
  s.secret_ = reduce_wide(seed.data());
  s.password_ = spake2_password_scalar(password);
  s.password_text_ = std::string(password);

  Point xb{}, pws{}, msg{};
  if (crypto_scalarmult_ed25519_base_noclamp(xb.data(), s.secret_.data()) != 0) {
    throw Error("the secret scalar is zero");
  }
  if (!multiply(pws, s.password_, SPAKE2_ELEMENT_S) ||
      crypto_core_ed25519_add(msg.data(), xb.data(), pws.data()) != 0) {
    throw Error("the blinding element is not a valid point");
  }
  s.message_[0] = SPAKE2_SIDE_SYMMETRIC;
  std::copy(msg.begin(), msg.end(), s.message_.begin() + 1);
  sodium_memzero(xb.data(), xb.size());
  return s;
}

Spake2::Spake2(Spake2&& other) noexcept
    : secret_(other.secret_),
      password_(other.password_),
      password_text_(std::move(other.password_text_)),
      message_(other.message_) {
  other.wipe();
}

Spake2& Spake2::operator=(Spake2&& other) noexcept {
  if (this != &other) {
    wipe();
    secret_ = other.secret_;
    password_ = other.password_;
    password_text_ = std::move(other.password_text_);
    message_ = other.message_;
    other.wipe();
  }
  return *this;
}

Spake2::~Spake2() { wipe(); }

void Spake2::wipe() noexcept {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(password_.data(), password_.size());
  if (!password_text_.empty()) sodium_memzero(password_text_.data(), password_text_.size());
  password_text_.clear();
}

Spake2Key Spake2::finish(std::string_view other) && {
  using Kind = Spake2Error::Kind;
  // The state is spent whatever happens.
  Spake2 self = std::move(*this);
  if (other.size() != SPAKE2_MESSAGE_LEN) throw Spake2Error(Kind::WrongLength);
  if (static_cast<std::uint8_t>(other[0]) != SPAKE2_SIDE_SYMMETRIC) throw Spake2Error(Kind::BadSide);
  Point y{};
  std::memcpy(y.data(), other.data() + 1, y.size());
  // Canonical, on the curve, in the prime-order subgroup, not of small order.
  if (crypto_core_ed25519_is_valid_point(y.data()) != 1) throw Spake2Error(Kind::CorruptMessage);

  Point pws{}, t{}, k{};
  if (!multiply(pws, self.password_, SPAKE2_ELEMENT_S) ||
      crypto_core_ed25519_sub(t.data(), y.data(), pws.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), self.secret_.data(), t.data()) != 0) {
    // Y − pw·S is the identity: a message built from the password alone.
    sodium_memzero(k.data(), k.size());
    throw Spake2Error(Kind::CorruptMessage);
  }

  const std::uint8_t* mine = self.message_.data() + 1;
  const std::uint8_t* theirs = y.data();
  const std::uint8_t* first = mine;
  const std::uint8_t* second = theirs;
  if (std::memcmp(theirs, mine, SPAKE2_ELEMENT_LEN) < 0) std::swap(first, second);

  auto pw_hash = sha256(self.password_text_);
  auto id_hash = sha256(SPAKE2_IDENTITY);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, pw_hash.data(), pw_hash.size());
  crypto_hash_sha256_update(&st, id_hash.data(), id_hash.size());
  crypto_hash_sha256_update(&st, first, SPAKE2_ELEMENT_LEN);
  crypto_hash_sha256_update(&st, second, SPAKE2_ELEMENT_LEN);
  crypto_hash_sha256_update(&st, k.data(), k.size());
  Spake2Key key;
  crypto_hash_sha256_final(&st, key.bytes.data());
  sodium_memzero(&st, sizeof st);
  sodium_memzero(k.data(), k.size());
  sodium_memzero(t.data(), t.size());
  sodium_memzero(pw_hash.data(), pw_hash.size());
  return key;
}

}  // namespace tervik::pairing
