// A host that gives scripts a C++ class and a function, then runs a script.
#include <kiv.hpp>

#include <cmath>
#include <cstdio>
#include <string>

// Binds a C++ class and a lambda into a script state, then runs one embedded script that uses
// both. A kiv::error that reaches main is printed to stderr and becomes exit status 1.
class Account {
 public:
  explicit Account(std::string owner) : owner_(std::move(owner)) {}
  void deposit(double amount) {
    if (amount <= 0) throw std::invalid_argument("deposit must be positive");
    balance_ += amount;
  }
  double balance() const { return balance_; }
  const std::string &owner() const { return owner_; }

 private:
  std::string owner_;
  double balance_ = 0;
};

int main() {
  try {
    kiv::state kiv;
    kiv.open_libs();

    kiv.new_class<Account>("Account")
        .constructor<std::string>()
        .method("deposit", &Account::deposit)
        .property("balance", &Account::balance)
        .property("owner", &Account::owner)
        .meta("__tostring", [](const Account &a) {
          // The cast drops the fraction: a balance of 225.9 shows as 225.
          return a.owner() + ": " + std::to_string(static_cast<long>(a.balance()));
        });
    kiv["interest"] = [](double amount, double rate, int years) {
      return amount * std::pow(1 + rate, years);
    };

    // Traced: the balance reaches 100, interest returns 100 * 1.5^2 = 225, so the second deposit
    // adds 125 and the account prints as "ada: 225".
    kiv.run(R"(
      local a = Account("ada")
      a:deposit(100)
      a:deposit(interest(a.balance, 0.5, 2) - a.balance)
      print(tostring(a))
      local ok, err = pcall(a.deposit, a, -1)
      print(err)
    )",
            "=script");
  } catch (const kiv::error &e) {
    std::fprintf(stderr, "embed: %s\n", e.what());
    return 1;
  }
}
