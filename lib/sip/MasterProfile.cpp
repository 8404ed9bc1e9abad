/*
 * Sets up the default capabilities and answers support questions by linear search. Methods are
 * compared exactly, while encodings, option tags and schemes ignore case. The text getters run the
 * same lists through join, so what is advertised and what is accepted come from one source.
 */
#include "sip/MasterProfile.h"

namespace sip {

namespace {
bool containsNoCase(const std::vector<Data>& v, const Data& x) {
  for (auto& e : v)
    if (isEqualNoCase(e, x)) return true;
  return false;
}
Data join(const std::vector<Data>& v) {
  Data out;
  for (auto& e : v) out += (out.empty() ? "" : ", ") + e;
  return out;
}
}  // namespace

MasterProfile::MasterProfile() {
  for (const char* m : {"INVITE", "ACK", "CANCEL", "OPTIONS", "BYE"}) methods_.emplace_back(m);
  // Body types are listed per method. A method without an entry, such as INFO here, has no
  // accepted body type until one is added.
  for (const char* m : {"INVITE", "OPTIONS", "PRACK", "UPDATE"}) {
    mimes_[m].emplace_back("application", "sdp");
    mimes_[m].emplace_back("multipart", "mixed");
    mimes_[m].emplace_back("multipart", "alternative");
  }
  schemes_ = {"sip", "sips"};
}

bool MasterProfile::isMethodSupported(const Data& m) const {
  for (auto& e : methods_)
    if (e == m) return true;
  return false;
}

Data MasterProfile::getAllowedMethodsData() const { return join(methods_); }

bool MasterProfile::isMimeTypeSupported(const Data& method, const Mime& type) const {
  auto it = mimes_.find(method);
  if (it == mimes_.end()) return false;
  for (auto& m : it->second)
    if (m == type) return true;
  return false;
}

Data MasterProfile::getSupportedMimeTypesData(const Data& method) const {
  std::vector<Data> v;
  auto it = mimes_.find(method);
  if (it != mimes_.end())
    for (auto& m : it->second) v.push_back(m.toString());
  return join(v);
}

bool MasterProfile::isContentEncodingSupported(const Data& e) const { return containsNoCase(encodings_, e); }
Data MasterProfile::getSupportedEncodingsData() const { return join(encodings_); }
bool MasterProfile::isOptionTagSupported(const Data& t) const { return containsNoCase(optionTags_, t); }
bool MasterProfile::isSchemeSupported(const Data& s) const { return containsNoCase(schemes_, s); }

void MasterProfile::setDigestCredential(const Data& realm, const Data& user, const Data& password) {
  // A realm already stored gets its user and password replaced, so repeating a call does not add a
  // second entry.
  for (auto& c : credentials_)
    if (c.realm == realm) {
      c.user = user;
      c.password = password;
      return;
    }
  credentials_.push_back({realm, user, password});
}

const MasterProfile::DigestCredential* MasterProfile::getDigestCredential(const Data& realm) const {
  for (auto& c : credentials_)
    if (isEqualNoCase(c.realm, realm)) return &c;
  // No realm matched: a sole credential serves whatever realm was asked for, but with none or
  // several stored the answer is null.
  return credentials_.size() == 1 ? &credentials_.front() : nullptr;
}

}  // namespace sip
