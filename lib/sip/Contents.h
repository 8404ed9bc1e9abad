#pragma once
// A message body with its content type. SdpContents and PlainContents derive from it.
#include <memory>

#include "sip/Headers.h"

namespace sip {

class Contents {
 public:
  Contents(Data body, Mime type) : body_(std::move(body)), type_(std::move(type)) {}
  virtual ~Contents() = default;
  virtual std::unique_ptr<Contents> clone() const = 0;

  const Mime& getType() const { return type_; }
  // The body exactly as it is sent or was received.
  const Data& getBodyData() const { return body_; }

 protected:
  Data body_;
  Mime type_;
};

// A body kept as text (MANSCDP+xml, MANSRTSP or any type without a model).
class PlainContents : public Contents {
 public:
  PlainContents(Data text, Mime type) : Contents(std::move(text), std::move(type)) {}
  std::unique_ptr<Contents> clone() const override { return std::make_unique<PlainContents>(*this); }
  const Data& text() const { return body_; }
};

}  // namespace sip
