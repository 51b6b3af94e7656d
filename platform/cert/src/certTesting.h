// Seams for the tests and benchmarks of the certificate area; not installed. They add this folder to
// their include path.
#pragma once

// Forgets the registrations loaded into this process's OID information table, so the next use reads
// the machine hive again (after RegistryResetForTests, as another process would).
void ReloadRegisteredOIDInfo();

// Forgets what chain building keeps between chains: the signatures found good, the CRL signatures
// checked, the parsed CRL cache files and, unless `keepStores`, the store views (with the
// certificates, CRLs and trust anchors parsed for OpenSSL). The next chain checks every signature
// afresh and, without `keepStores`, reads the stores again.
void ForgetChainEngineState(bool keepStores = false);
