// Every text zempra prints on standard output: the usage text, the stage
// labels, the results and the messages of a failed run. Formats take the path
// they name (or the numbers of the statistics line).
#pragma once

inline constexpr char MSG_USO[] = "Para usar:\n\tzempra [c/d] arquivoEntrada arquivoSaida";

// The stage labels carry no newline of their own, unlike the error formats below.
inline constexpr char ROTULO_C1[] = "1/4 Calculando frequências...";
inline constexpr char ROTULO_C2[] = "2/4 Criando árvore de Huffman...";
inline constexpr char ROTULO_C3[] = "3/4 Criando tabela de encodings...";
inline constexpr char ROTULO_C4[] = "4/4 Escrevendo arquivo compactado...";
inline constexpr char ROTULO_D1[] = "1/2 Lendo árvore de Huffman...";
inline constexpr char ROTULO_D2[] = "2/2 Descomprimindo arquivo...";
inline constexpr char MSG_OK[] = "OK";

inline constexpr char MSG_ESTATISTICAS[] = "Bytes processados: %u Bytes escritos: %u Taxa de compressão: %.2f%%\n";
inline constexpr char MSG_TAMANHO_ORIGINAL[] = "O arquivo compactado tem %u bytes\n";

// terminaComErro passes its format to printf with the path as sole argument, so a format given to
// it needs one `%s` and no other conversion.
inline constexpr char MSG_ABRIR_ENTRADA_C[] = "Erro ao abrir arquivo de entrada: %s\n";
inline constexpr char MSG_ABRIR_ENTRADA_D[] = "Erro ao abrir arquivo de entrada %s\n";
inline constexpr char MSG_ABRIR_SAIDA[] = "Erro ao abrir arquivo de saida: %s\n";
inline constexpr char MSG_CRIAR_SAIDA[] = "Erro ao criar arquivo de saida: %s\n";
inline constexpr char MSG_LER[] = "Erro ao ler arquivo de entrada: %s\n";
// Also ends a run whose finished file cannot be given its metadata or its final name.
inline constexpr char MSG_ESCREVER[] = "Erro ao escrever arquivo de saida: %s\n";
inline constexpr char MSG_TRUNCADO[] = "Erro: arquivo compactado truncado ou corrompido: %s\n";
// The limit is 2^32 - 1, the largest value a 32-bit `%u` can print.
inline constexpr char MSG_GRANDE[] = "Erro: arquivo de entrada muito grande (maximo 4294967295 bytes): %s\n";
// Names the input, though it is raised while the output is being finished: its size or change time
// differs from before.
inline constexpr char MSG_MUDOU[] = "Erro: arquivo de entrada mudou durante a compressao: %s\n";
// Chosen by device and inode, so two different paths to one file match too.
inline constexpr char MSG_MESMO[] = "Erro: arquivo de entrada e arquivo de saida sao o mesmo: %s\n";
inline constexpr char MSG_SAIDA_PADRAO[] = "Erro: arquivo de saida e a saida padrao: %s\n";
inline constexpr char MSG_MEMORIA[] = "Erro: memoria insuficiente: %s\n";
inline constexpr char MSG_RELER[] = "Erro: arquivo de entrada nao pode ser lido duas vezes: %s\n";
