// Whether the daemon still runs on the Mac its stored connection belongs to: a weighted score of the
// stored and current hardware identity (serial number, MAC addresses, root volume UUID).
//
// Nothing here keeps state between checks or is shared between threads; the check runs once per
// start on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Similarity {

// One compared part of an identity: 1.0 when the stored and current values match, else 0.0.
class Component {
 public:
  virtual ~Component() = default;
  virtual double getFingerprint() const = 0;
};

// Sums weighted fingerprints; the mean decides.
class Calculator {
 public:
  // Evaluates the component at once.
  void addComponent(const std::shared_ptr<Component>& component, double weight);
  // The weighted mean is strictly above `threshold`; false while no component was added.
  bool isSimiliar(double threshold) const;
  // The weighted sum, not divided.
  double getSignature() const { return weightedSum_; }

 private:
  double weightedSum_ = 0;
  double weights_ = 0;
};

}  // namespace Similarity

// Two texts, equal as exact texts.
class IdenticalComponent : public Similarity::Component {
 public:
  IdenticalComponent(std::string stored, std::string current);
  double getFingerprint() const override;

 private:
  std::string stored_;
  std::string current_;
};

// Two lists of texts sharing at least one element (two empty lists count as sharing).
class IntersectionComponent : public Similarity::Component {
 public:
  IntersectionComponent(std::vector<std::string> stored, std::vector<std::string> current);
  double getFingerprint() const override;

 private:
  std::vector<std::string> stored_;
  std::vector<std::string> current_;
};

class DeviceSimilarityChecker {
 public:
  // Compares the stored identity with this machine's (DeviceInfo, its root volume UUID too) and
  // stores the current one. `changed` becomes true only when this is another Mac and a connection
  // is stored (or its read failed). A failed read of the stored identity decides nothing.
  void checkSimilarity(bool& changed);
};
