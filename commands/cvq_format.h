#ifndef CV_COMMANDS_CVQ_FORMAT_H
#define CV_COMMANDS_CVQ_FORMAT_H

// The categories of cvq's custom (-f) and raw (-r) listings: each is one bit
// of a 32-bit code, named by a word of "%" and its key ("%jn" the job name).

// The code of the category `key` names (the word without its "%"): 0 and
// the code; -1 and code -1 for a word that names no category; -2 and the
// code for a category already among the first `count` of `codes`.
int CheckUserFormat(const char* key, const int* codes, int count, int* code);

// The category words from `words` on (each beginning with "%") into `codes`
// (room for `room`), their number into `size`. Every word that names no
// category prints 2512-296 and every repeated one 2512-293; either makes the
// answer -1, as does no word at all or more words than `room` (the words
// past the room are not read). 0 when every word was a new category.
int GetJobFormatList(char** words, int* codes, int room, int* size);

#endif
