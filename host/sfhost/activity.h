// sfhost activity: what the block book of the running service holds (blocks, floods, held
// requests), record by record and counted per day, with the clients seen probing.
#pragma once

#include <string>
#include <vector>

namespace host {

// Prints the records of the book at _book from the time --since gives (all by default), as
// text or with --json as one JSON object. Returns 0, or 2 for bad usage and 4 when the book
// cannot be read, with one line in _error.
int ShowActivity(const std::string& _book, const std::vector<std::string>& _args, std::string& _error);

}  // namespace host
